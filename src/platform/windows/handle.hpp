#pragma once
// Ownership of a Windows kernel handle.

#include <utility>

#include <windows.h>

namespace tarnwick::platform::windows {

/// Owns a handle and closes it. Null and INVALID_HANDLE_VALUE both mean none, since the system's
/// calls give one or the other when they fail.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  [[nodiscard]] bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE get() const { return valid() ? handle_ : nullptr; }

  /// Closes the handle now. False, with the system's last error, when closing reports an error,
  /// such as a delayed write that failed.
  bool close() {
    if (!valid()) return true;
    const BOOL closed = ::CloseHandle(std::exchange(handle_, nullptr));
    return closed != FALSE;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace tarnwick::platform::windows
