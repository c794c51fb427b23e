#pragma once
// The target server behind every proxy under test, on 127.0.0.1.
//
// Three listeners:
//  - http:  GET <...>/bytes/N answers 200 with a body of N filler bytes, then closes.
//  - raw:   sends the greeting, then serves "N\n" followed by N bytes with "=N\n", until the
//           client's end of stream; a tunnel's throughput and liveness are read from it.
//  - hello: sends the greeting and closes first, so that the short-lived tunnels of the rate
//           test leave their TIME-WAIT sockets on the listening sides, not on ephemeral ports.

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "pool.hpp"

namespace tarnwick::bench {

/// The ports the target listens on.
struct SinkPorts {
  std::uint16_t http = 0;
  std::uint16_t raw = 0;
  std::uint16_t hello = 0;
};

/// Listens on three ephemeral loopback ports until destroyed.
class Sink {
 public:
  explicit Sink(std::size_t threads);
  [[nodiscard]] SinkPorts ports() const noexcept { return ports_; }

 private:
  using Serve = asio::awaitable<void> (*)(asio::ip::tcp::socket);
  std::uint16_t listen(Serve serve);

  ContextPool pool_;
  SinkPorts ports_;
};

}  // namespace tarnwick::bench
