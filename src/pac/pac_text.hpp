#pragma once
// The PAC script the relay serves: one text shared by the application state and every relay run.

#include <mutex>
#include <string>
#include <utility>

namespace tarnwick::pac {

/// A whole script behind a plain mutex: readers always see one complete version, old or new.
/// Empty until the first rebuild; replaced whole, never appended to.
class PacText {
 public:
  /// A copy of the current script, taken under the mutex.
  [[nodiscard]] std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

  /// Replaces the script; the old text is freed by the parameter, after the mutex is released.
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_.swap(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace tarnwick::pac
