#pragma once
// The log file of the current UTC day, switched at the first line written after midnight.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::logging {

/// Where the writer thread puts each line, one call per line, in queue order.
class LineSink {
 public:
  /// Releases whatever the sink writes to.
  virtual ~LineSink() = default;
  /// Writes one whole line; a line that cannot be written is lost.
  virtual void write(std::string_view line) = 0;
};

/// The source of the current time, injectable so that tests can cross midnight.
using Clock = std::function<std::chrono::system_clock::time_point()>;

/// "tarnwick.log.YYYY-MM-DD" for the given UTC day.
std::string log_file_name(std::chrono::sys_days day);

/// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  /// No file.
  FileHandle() = default;
  /// Opens `path` for appending, creating it when missing; invalid on failure.
  static FileHandle open_append(const std::filesystem::path& path) noexcept;
  /// Moves the descriptor; the source is left closed.
  FileHandle(FileHandle&& other) noexcept;
  /// Closes the current descriptor and takes over the other's.
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  /// Closes the descriptor.
  ~FileHandle();

  /// True when a file is open.
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  /// Writes all of `bytes`, normally in one system call; false on failure.
  bool write_all(std::string_view bytes) noexcept;

 private:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

/// Appends lines to the file of the UTC day on which each line is written.
class DailyFile final : public LineSink {
 public:
  /// Opens today's file in `dir`, creating `dir` and retrying once when the first open fails;
  /// nullptr when the file still cannot be opened.
  static std::unique_ptr<DailyFile> open(const std::filesystem::path& dir, Clock clock);

  /// Switches to a new day's file first when midnight has passed; keeps the old one when the
  /// new one cannot be opened.
  void write(std::string_view line) override;

 private:
  DailyFile(std::filesystem::path dir, Clock clock, FileHandle file, std::chrono::sys_days day);
  void roll_over_if_due();

  std::filesystem::path dir_;
  Clock clock_;
  FileHandle file_;
  std::chrono::system_clock::time_point next_rollover_;
};

}  // namespace tarnwick::logging
