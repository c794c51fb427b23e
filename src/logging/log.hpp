#pragma once
// Structured, filtered, lossy logging to a daily file written by a background thread.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tarnwick::logging {

/// Severity, most severe first; Trace exists for the filter only.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// One named value of an event: an unsigned integer or a text.
struct Field {
  std::string_view name;
  std::variant<std::uint64_t, std::string_view> value;
};

/// Owns the writer thread and its queue; logging stays installed while it lives.
class WriterHandle {
 public:
  class Impl;
  WriterHandle() = default;
  explicit WriterHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] bool active() const noexcept { return impl_ != nullptr; }
  /// Returns once every line queued before the call is in the file.
  void flush() const;
  /// Writes out what is queued and ends the writer thread; lines logged afterwards are dropped.
  /// Once it returns nothing writes to the file any more, so the process may end at any moment
  /// without cutting a line in half.
  void stop() const;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Opens today's file in `log_dir`, starts the writer and installs the process-wide logger,
/// with the filter read from TARNWICK_LOG. Never throws: on failure logging goes nowhere.
WriterHandle init_logging(const std::filesystem::path& log_dir);

/// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

/// Formats the line and queues it; drops it when the queue is full. Callers test `enabled` first.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

/// Replaces the token after each "Basic " with «redacted».
std::string redact_basic_auth(std::string_view text);

/// Logs an event: formatting happens only when the filter lets the event through.
template <typename... Args>
void log(Level level, std::string_view target, std::initializer_list<Field> fields,
         fmt::format_string<Args...> message, Args&&... args) {
  if (!enabled(level, target)) return;
  try {
    emit(level, target, fmt::format(message, std::forward<Args>(args)...), fields);
  } catch (...) {
    // A line that cannot be formatted is lost, like a line that finds the queue full.
  }
}

}  // namespace tarnwick::logging

/// Lets error codes fill a {} of a message with their text.
template <>
struct fmt::formatter<std::error_code> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const std::error_code& ec, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ec.message(), ctx);
  }
};
