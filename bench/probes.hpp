#pragma once
// The measurements a client makes through a proxy: bulk transfers, the tunnel rate and a crowd
// of idle tunnels.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "pool.hpp"

namespace tarnwick::bench {

/// How a client reaches the proxy under test.
struct ProxyAddress {
  std::uint16_t port = 0;
  /// A whole "Proxy-Authorization: ...\r\n" line when the proxy asks for one, else empty.
  std::string authorization_line;
};

/// One timed transfer.
struct Transfer {
  std::uint64_t bytes = 0;
  double seconds = 0;
  /// Empty when the transfer completed and its size checked out.
  std::string error;

  /// Millions of bytes per second.
  [[nodiscard]] double mb_per_second() const noexcept;
};

/// Opens one CONNECT tunnel to the raw target and uploads `bytes` through it, timed from the
/// first byte sent until the target confirms the count.
Transfer tunnel_upload(const ProxyAddress& proxy, std::uint16_t raw_port, std::uint64_t bytes);

/// Downloads a body of `bytes` over plain HTTP through the proxy, timed from the request until
/// the last byte.
Transfer http_download(const ProxyAddress& proxy, std::uint16_t http_port, std::uint64_t bytes);

/// The tunnel rate test's outcome.
struct RateResult {
  std::uint64_t tunnels = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  std::string first_error;

  [[nodiscard]] double per_second() const noexcept;
};

/// `clients` clients each open tunnels to the hello target back to back (CONNECT, the 200, the
/// greeting, the target's close); tunnels completed in the window after `warmup` are counted.
RateResult tunnel_rate(ContextPool& pool, const ProxyAddress& proxy, std::uint16_t hello_port,
                       std::size_t clients, std::chrono::milliseconds warmup,
                       std::chrono::milliseconds window);

/// Tunnels to the raw target that stay open and idle until closed.
class IdleTunnels {
 public:
  IdleTunnels(ContextPool& pool, ProxyAddress proxy, std::uint16_t raw_port);

  /// Opens tunnels, `parallel` at a time, until `total` are open; each carries one exchange
  /// each way and then idles. Returns how many attempts failed.
  std::size_t open_until(std::size_t total, std::size_t parallel);
  /// One more exchange on every open tunnel, all at once; returns how many failed.
  std::size_t ping_all();
  /// Waits, at most `bound`, for the far side to close every tunnel; returns how many did not.
  std::size_t count_still_open(std::chrono::milliseconds bound);
  /// Closes every tunnel from this side.
  void close_all();

  [[nodiscard]] std::size_t size() const noexcept { return sockets_.size(); }
  /// The first failure seen, or an empty text.
  [[nodiscard]] const std::string& first_error() const noexcept { return first_error_; }

 private:
  ContextPool& pool_;
  ProxyAddress proxy_;
  std::uint16_t raw_port_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> sockets_;
  std::string first_error_;
};

}  // namespace tarnwick::bench
