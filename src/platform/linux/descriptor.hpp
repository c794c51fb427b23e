#pragma once
// The POSIX calls that every writer of a file on Linux needs: a descriptor closed on every path
// out, a whole write and the flush of a directory's entries.

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::platform {

/// The failure of the call that has just set errno.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

/// Owns a descriptor (negative: none) and closes it on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  /// Closes it now: closing can report a delayed write error, so a writer closes explicitly.
  std::error_code close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

/// Writes all of `bytes` to `fd`, going on after an interrupted call.
inline std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return last_error();
    if (written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

/// Makes the entries of `directory` durable, so that a rename or link inside it survives a crash.
/// It comes after the change has taken effect, so a failure here is not reported.
inline void sync_directory(const std::filesystem::path& directory) {
  const Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

}  // namespace tarnwick::platform
