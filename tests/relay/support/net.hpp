#pragma once
// Blocking loopback sockets for the tests, with every wait bounded by a generous deadline so that
// a broken relay fails a test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::relay::test {

/// Long enough for a loaded machine; only a broken relay ever waits this long.
inline constexpr std::chrono::seconds generous{30};

/// What a bounded read got, and whether the stream ended (end of stream or a reset) before the
/// deadline or the wanted length was reached.
struct Received {
  std::string bytes;
  bool ended = false;
};

/// One TCP connection on 127.0.0.1, owned.
class Connection {
 public:
  /// Connects to 127.0.0.1:`port`; an invalid connection when refused.
  static Connection dial(std::uint16_t port);
  explicit Connection(int fd = -1) noexcept : fd_(fd) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int fd() const noexcept { return fd_; }

  /// Writes all of `bytes`; false when the peer is gone.
  bool send(std::string_view bytes);
  /// Reads until `n` bytes have arrived, the stream ends or the deadline passes.
  Received read_exact(std::size_t n, std::chrono::milliseconds within = generous);
  /// Reads until the stream ends or the deadline passes.
  Received read_to_end(std::chrono::milliseconds within = generous);
  /// Whatever is readable right now, up to `max` bytes, waiting at most `within` for the first.
  Received read_some(std::size_t max, std::chrono::milliseconds within = generous);
  /// Ends the sending side (half-close).
  void shutdown_send() noexcept;
  /// Wakes a reader blocked on this connection from another thread.
  void shutdown_both() noexcept;
  /// Closes with a reset instead of an orderly end.
  void reset() noexcept;
  /// Closes normally.
  void close() noexcept;

 private:
  int fd_ = -1;
};

/// A listening socket on 127.0.0.1.
class Listener {
 public:
  /// Listens at `port` (0: a port the system picks); invalid when the port is taken.
  explicit Listener(std::uint16_t port = 0);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  /// The next connection; invalid once `shutdown` has been called.
  Connection accept();
  /// Makes a blocked `accept` return.
  void shutdown() noexcept;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::relay::test
