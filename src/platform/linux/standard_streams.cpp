#include "platform/standard_streams.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::platform {

// The standard streams are descriptors 0, 1 and 2 (input, output, error), taken in order, so
// that the lowest free number, which open gives, is the stream's own. They are handed down to
// the programs we start, so they stay open across exec. Without a null device there is nothing
// better to give, and the stream stays closed.
void open_missing_standard_streams() {
  for (int stream = 0; stream <= 2; ++stream) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device < 0 || null_device == stream) continue;
    ::dup2(null_device, stream);
    ::close(null_device);
  }
}

}  // namespace tarnwick::platform
