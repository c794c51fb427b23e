#include "platform/standard_streams.hpp"

#include <cerrno>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::platform {

// Taken in order, so that the lowest free number, which open gives, is the stream's own. The
// streams are handed down to the programs we start, so they stay open across exec. Without a
// null device there is nothing better to give, and the stream stays closed.
void open_missing_standard_streams() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device < 0 || null_device == stream) continue;
    ::dup2(null_device, stream);
    ::close(null_device);
  }
}

}  // namespace tarnwick::platform
