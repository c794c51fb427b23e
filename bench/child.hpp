#pragma once
// A helper process of the benchmark: started with pipes, measured through /proc, ended by signal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tarnwick::bench {

/// A running child with its standard input and output piped to us and its errors in a file.
class Child {
 public:
  /// Starts `argv` (no shell); throws std::runtime_error when it cannot be started.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& error_log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  /// The next line of its output without the newline, or none at end of output or after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// Writes `line` and a newline to its input.
  void write_line(std::string_view line);
  /// Resident memory, from /proc (VmRSS).
  [[nodiscard]] std::uint64_t resident_bytes() const;
  /// User plus system time used so far, all threads included.
  [[nodiscard]] double cpu_seconds() const;
  /// Waits up to `timeout` for the child to end by itself; true when it did.
  bool wait_exit(std::chrono::milliseconds timeout);
  /// SIGTERM, then SIGKILL when it is still running after a grace period; reaps it.
  void terminate();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

/// Makes SIGINT, SIGTERM and SIGHUP end every running child before this process ends.
void end_children_on_signal();

/// A file's text, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnwick::bench
