#include "shell/updater/detail/staged_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view name_pattern = ".tarnwick-update-XXXXXX";
constexpr std::string_view name_prefix = ".tarnwick-update-";
constexpr std::size_t random_part_size = 6;
constexpr mode_t permission_bits = 07777;

// A file made again and again but removed each time before it could be locked: someone keeps
// removing what appears in the directory.
constexpr int create_attempts = 16;
constexpr std::string_view removed_at_once_text = "each new file was removed as soon as it was made";
constexpr std::string_view ended_early_text = "the file ended early";

std::string system_error() { return std::strerror(errno); }

// Whether `path` still names the file open as `fd`: another instance's removal of leftovers may
// have taken the name away before the lock was ours.
bool still_named(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

// Between making the file and locking it, another instance's removal of leftovers can find it
// unlocked and remove it: the lock would then hold a file without a name. Such a file is given
// up for one of a new name; its name, if it still has one, is left to the instance holding its
// lock, which is removing it.
std::variant<StagedFile, std::string> StagedFile::create(const std::filesystem::path& directory,
                                                         const Interleaving& interleaving) {
  for (int attempt = 0; attempt < create_attempts; ++attempt) {
    std::string path = (directory / name_pattern).string();
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return system_error();
    if (interleaving.before_lock) interleaving.before_lock(path);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno != EWOULDBLOCK) {
      std::string failure = system_error();
      ::close(fd);
      ::unlink(path.c_str());
      return failure;
    }
    if (locked && still_named(fd, path)) return StagedFile(std::move(path), fd);
    ::close(fd);
  }
  return std::string(removed_at_once_text);
}

// The lock is taken before the name is checked and removed: a file that its maker has locked
// is never removed, and one removed here is given up by its maker (see create).
std::size_t StagedFile::remove_leftovers(const std::filesystem::path& directory,
                                         const Interleaving& interleaving) {
  std::size_t removed = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(name_prefix) || name.size() != name_prefix.size() + random_part_size) continue;
    // Not following links: a link of that name is nothing we made.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat status {};
    const bool ours = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
    // A living download holds its lock; the lock is released by the kernel when its process ends.
    if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (interleaving.before_unlink) interleaving.before_unlink(path);
      // Only the file checked: the name may have gone to another file meanwhile.
      if (still_named(fd, path.string()) && ::unlink(path.c_str()) == 0) ++removed;
    }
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

// The size of what was written, flushed first.
std::variant<std::size_t, std::string> StagedFile::flushed_size() {
  struct stat status {};
  if (::fsync(fd_) != 0 || ::fstat(fd_, &status) != 0) return system_error();
  return static_cast<std::size_t>(status.st_size);
}

std::optional<std::string> StagedFile::read_pieces(const Take& take) {
  const auto size = flushed_size();
  if (auto* failure = std::get_if<std::string>(&size)) return *failure;
  std::vector<std::uint8_t> piece(piece_bytes);
  for (std::size_t done = 0, end = std::get<std::size_t>(size); done < end;) {
    const ssize_t got =
        ::pread(fd_, piece.data(), std::min(piece.size(), end - done), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return system_error();
    if (got == 0) return std::string(ended_early_text);
    take(std::span(piece).first(static_cast<std::size_t>(got)));
    done += static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

std::optional<std::string> StagedFile::read_mapped(const Take& take) {
  const auto size = flushed_size();
  if (auto* failure = std::get_if<std::string>(&size)) return *failure;
  const std::size_t length = std::get<std::size_t>(size);
  if (length == 0) {
    take({});
    return std::nullopt;
  }
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, 0);
  if (address == MAP_FAILED) return system_error();
  const auto unmap = [length](void* a) { ::munmap(a, length); };
  const std::unique_ptr<void, decltype(unmap)> mapped(address, unmap);
  take(std::span(static_cast<const std::uint8_t*>(mapped.get()), length));
  return std::nullopt;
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
