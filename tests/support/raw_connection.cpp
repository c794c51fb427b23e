#include "support/raw_connection.hpp"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/eventually.hpp"

namespace tarnwick::test {
namespace {

constexpr int patience_ms = static_cast<int>(std::chrono::milliseconds(patience).count());

bool readable_within(int fd, int ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, ms) > 0;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(fmt::format("cannot connect to 127.0.0.1:{}", port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  ::close(fd);
  return !connected && error == ECONNREFUSED;
}

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::read_until(std::string_view marker) {
  while (pending_.find(marker) == std::string::npos) {
    if (!fill()) return std::exchange(pending_, {});
  }
  const auto end = pending_.find(marker) + marker.size();
  std::string out = pending_.substr(0, end);
  pending_.erase(0, end);
  return out;
}

std::string RawConnection::read_to_end() {
  while (fill()) {
  }
  return std::exchange(pending_, {});
}

bool RawConnection::stays_open_for(std::chrono::milliseconds quiet) {
  return !readable_within(fd_, static_cast<int>(quiet.count()));
}

bool RawConnection::closes_eventually() {
  std::array<char, 4096> chunk{};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!readable_within(fd_, patience_ms)) return false;
    if (::recv(fd_, chunk.data(), chunk.size(), 0) <= 0) return true;
  }
  return false;
}

bool RawConnection::fill() {
  if (!readable_within(fd_, patience_ms)) throw std::runtime_error("nothing arrived in time");
  std::array<char, 64 * 1024> chunk{};
  const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
  if (n <= 0) return false;
  pending_.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace tarnwick::test
