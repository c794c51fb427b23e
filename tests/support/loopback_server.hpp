#pragma once
// A TCP server on 127.0.0.1 for tests that need a peer of their own making.

#include <cstdint>
#include <functional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tarnwick::test {

/// Listens on a port of 127.0.0.1 that the system picks and serves every accepted connection with
/// its own run of `serve`, all on one thread of the server's; the end of the object stops the
/// thread and drops the connections still open.
class LoopbackServer {
 public:
  using Serve = std::function<asio::awaitable<void>(asio::ip::tcp::socket)>;

  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// The bound port.
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop();

  Serve serve_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

/// Writes back everything `socket` receives until its peer ends or fails: a serve for a
/// `LoopbackServer` that stands for a target of tunnels.
asio::awaitable<void> echo(asio::ip::tcp::socket socket);

}  // namespace tarnwick::test
