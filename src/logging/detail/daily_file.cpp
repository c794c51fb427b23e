#include "logging/detail/daily_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tarnwick::logging {
namespace {

constexpr std::string_view file_prefix = "tarnwick.log";
// The log names the hosts the user visits, so it is kept from other local users.
constexpr mode_t file_mode = 0600;

std::chrono::sys_days day_of(std::chrono::system_clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time);
}

}  // namespace

std::string log_file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("{}.{:04}-{:02}-{:02}", file_prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

FileHandle FileHandle::open_append(const std::filesystem::path& path) noexcept {
  // Close-on-exec keeps the log out of the browsers this program starts.
  return FileHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, file_mode));
}

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (valid()) ::close(fd_);
}

bool FileHandle::write_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::unique_ptr<DailyFile> DailyFile::open(const std::filesystem::path& dir, Clock clock) {
  const auto today = day_of(clock());
  const auto path = dir / log_file_name(today);
  auto file = FileHandle::open_append(path);
  if (!file.valid()) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    file = FileHandle::open_append(path);
  }
  if (!file.valid()) return nullptr;
  return std::unique_ptr<DailyFile>(new DailyFile(dir, std::move(clock), std::move(file), today));
}

DailyFile::DailyFile(std::filesystem::path dir, Clock clock, FileHandle file, std::chrono::sys_days day)
    : dir_(std::move(dir)),
      clock_(std::move(clock)),
      file_(std::move(file)),
      next_rollover_(day + std::chrono::days{1}) {}

void DailyFile::write(std::string_view line) {
  roll_over_if_due();
  file_.write_all(line);
}

// Checked per line, so that no file is made for a day on which nothing was written. The moment
// moves on only when the new file opened; until then each line tries again.
void DailyFile::roll_over_if_due() {
  const auto now = clock_();
  if (now < next_rollover_) return;
  const auto today = day_of(now);
  auto next = FileHandle::open_append(dir_ / log_file_name(today));
  if (!next.valid()) return;
  file_ = std::move(next);
  next_rollover_ = today + std::chrono::days{1};
}

}  // namespace tarnwick::logging
