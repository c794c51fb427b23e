#pragma once
// Test helpers for code that writes files: a fresh directory, and a file size limit that makes
// writes fail part way as a full disk would (also for root, whom permissions do not stop).

#include <csignal>

#include <sys/resource.h>

#include "support/temp_dir.hpp"

namespace tarnwick::test {

/// While alive, no file of this process can grow beyond `bytes`; a longer write fails with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  rlimit saved_{};
  void (*handler_)(int) = nullptr;
};

}  // namespace tarnwick::test
