#pragma once
// What the machine allows a forwarder: one blocking thread moving bytes between two loopback
// connections, with no event loop, no copy but the kernel's and reads and writes of a fixed size.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tarnwick::bench {

/// Millions of bytes per second through such a forwarder with reads and writes of `buffer`
/// bytes, `bytes` in all: no relay with that buffer size can pass more here.
double forwarding_ceiling(std::size_t buffer, std::uint64_t bytes);

/// The same forwarder standing where a proxy stands: it takes clients one at a time on a
/// loopback port of its own and passes their bytes, unread, to and from the upstream at
/// `upstream_port`, one blocking thread per direction. A client that speaks to it as it would to
/// the upstream measures what any forwarder with that buffer size passes in a proxy's place,
/// with the upstream and the target's share of the work included.
class InPlaceForwarder {
 public:
  InPlaceForwarder(std::uint16_t upstream_port, std::size_t buffer);
  ~InPlaceForwarder();
  InPlaceForwarder(const InPlaceForwarder&) = delete;
  InPlaceForwarder& operator=(const InPlaceForwarder&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

 private:
  void serve();

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::uint16_t upstream_port_;
  std::size_t buffer_;
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace tarnwick::bench
