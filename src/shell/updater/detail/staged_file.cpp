#include "shell/updater/detail/staged_file.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view name_pattern = ".tarnwick-update-XXXXXX";
constexpr std::string_view name_prefix = ".tarnwick-update-";
constexpr std::size_t random_part_size = 6;
constexpr mode_t permission_bits = 07777;

std::string system_error() { return std::strerror(errno); }

}  // namespace

std::variant<StagedFile, std::string> StagedFile::create(const std::filesystem::path& directory) {
  std::string path = (directory / name_pattern).string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return system_error();
  // Nobody else has the new file open yet, so the lock is ours at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    std::string failure = system_error();
    ::close(fd);
    ::unlink(path.c_str());
    return failure;
  }
  return StagedFile(std::move(path), fd);
}

std::size_t StagedFile::remove_leftovers(const std::filesystem::path& directory) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(name_prefix) || name.size() != name_prefix.size() + random_part_size) continue;
    // Not following links: a link of that name is nothing we made.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat status {};
    const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
    // A living download holds its lock; the lock is released by the kernel when its process ends.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(entry.path().c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = -1;
}

std::optional<std::string> StagedFile::append(std::string_view bytes) {
  if (auto error = platform::write_all(fd_, bytes)) return error.message();
  return std::nullopt;
}

std::variant<std::vector<std::uint8_t>, std::string> StagedFile::contents() {
  struct stat status {};
  if (::fsync(fd_) != 0 || ::fstat(fd_, &status) != 0) return system_error();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error();
    if (got == 0) return std::string("the file ended early");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::optional<std::string> StagedFile::replace(const std::filesystem::path& target) {
  struct stat status {};
  if (::stat(target.c_str(), &status) != 0) return system_error();
  if (::fchmod(fd_, status.st_mode & permission_bits) != 0 || ::fsync(fd_) != 0) return system_error();
  if (::rename(path_.c_str(), target.c_str()) != 0) return system_error();
  ::close(fd_);
  fd_ = -1;
  const auto directory = target.parent_path();
  platform::sync_directory(directory.empty() ? std::filesystem::path(".") : directory);
  return std::nullopt;
}

}  // namespace tarnwick::shell::updater::detail
