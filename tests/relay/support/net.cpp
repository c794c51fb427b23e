#include "relay/support/net.hpp"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::relay::test {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A past deadline clamps to 0 so poll returns at once; a negative timeout would make poll wait
  // forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// data means bytes were appended, ended means the peer closed or recv failed, and timed_out covers
// both a poll timeout and a poll error.
enum class ReadOutcome { data, ended, timed_out };

/// One read of at most `max` bytes appended to `out`, waiting until `deadline` for data.
ReadOutcome read_once(int fd, std::string& out, std::size_t max, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // The wait is recomputed from the deadline on each pass, so retries after EINTR do not extend
    // the total time.
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ReadOutcome::timed_out;
    char buffer[16384];
    // The read is capped by the stack buffer, so read_to_end's SIZE_MAX becomes 16384 bytes per
    // call.
    const ssize_t n = ::recv(fd, buffer, std::min(max, sizeof buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means an orderly close by the peer; a failed recv is reported the same way.
    if (n <= 0) return ReadOutcome::ended;
    out.append(buffer, static_cast<std::size_t>(n));
    return ReadOutcome::data;
  }
}

}  // namespace

// On a failed socket or connect the caller gets a default Connection, and the descriptor is closed
// first so it does not leak.
Connection Connection::dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Connection();
  const auto address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return Connection();
  }
  // Small writes of a test are meant to leave at once, one by one.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return Connection(fd);
}

// The source is left holding -1, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before the other's is taken so it does not leak, and the
    // self check keeps a self move from closing its own socket.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() { close(); }

// send may write only part of the bytes, so the loop sends the rest; MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE, and an error or a zero write returns false.
bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One deadline covers the whole read, and each pass asks only for what is still missing: for n =
// 10 after 4 bytes, at most 6 more.
Received Connection::read_exact(std::size_t n, std::chrono::milliseconds within) {
  Received got;
  const auto deadline = Clock::now() + within;
  while (got.bytes.size() < n) {
    const auto outcome = read_once(fd_, got.bytes, n - got.bytes.size(), deadline);
    if (outcome == ReadOutcome::ended) got.ended = true;
    if (outcome != ReadOutcome::data) break;
  }
  return got;
}

// Reads until the peer closes or the deadline passes; ended tells which of the two stopped it.
Received Connection::read_to_end(std::chrono::milliseconds within) {
  Received got;
  const auto deadline = Clock::now() + within;
  for (;;) {
    const auto outcome = read_once(fd_, got.bytes, SIZE_MAX, deadline);
    if (outcome == ReadOutcome::ended) got.ended = true;
    if (outcome != ReadOutcome::data) break;
  }
  return got;
}

Received Connection::read_some(std::size_t max, std::chrono::milliseconds within) {
  Received got;
  got.ended = read_once(fd_, got.bytes, max, Clock::now() + within) == ReadOutcome::ended;
  return got;
}

void Connection::shutdown_send() noexcept {
  if (valid()) ::shutdown(fd_, SHUT_WR);
}

void Connection::shutdown_both() noexcept {
  if (valid()) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::reset() noexcept {
  if (!valid()) return;
  // A linger of on with zero seconds makes the following close abort the connection with a reset
  // instead of a normal close.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void Connection::close() noexcept {
  if (valid()) ::close(std::exchange(fd_, -1));
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reports; on any
// failure fd_ is left at -1.
Listener::Listener(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const auto address = loopback(port);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ::close(std::exchange(fd_, -1));
    return;
  }
  port_ = ntohs(bound.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

// A connection aborted before it was accepted and an interrupted call are both retried; any other
// error yields a default Connection.
Connection Listener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return Connection(fd);
    }
    if (errno != EINTR && errno != ECONNABORTED) return Connection();
  }
}

// Shutting down the listening socket is meant to make a blocked accept fail, so accept then
// returns a default Connection.
void Listener::shutdown() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace tarnwick::relay::test
