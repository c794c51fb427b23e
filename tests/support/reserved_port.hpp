#pragma once
// A loopback port that a test can name before anything listens on it, and that stays its own.
//
// A port that was merely free a moment ago (bound to 0, read back, closed) belongs to nobody:
// under parallel load another test's bind to port 0 may be handed it before this test uses it,
// and then a "refused" connection is answered or a program's bind to it fails.

#include <cstdint>
#include <stdexcept>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::test {

/// A port on 127.0.0.1 held for the life of the object by a socket that is bound with
/// SO_REUSEADDR and never listens. Meanwhile a connection to it is refused, and the system hands
/// it to nobody else: neither a bind to port 0 nor the local end of an outgoing connection gets
/// it, and a bind to it by number fails unless it asks for SO_REUSEADDR too. A program that does
/// (as the relay does for its port) can still bind it and listen on it.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot reserve a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  ~ReservedPort() { ::close(fd_); }

  /// The port.
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::test
