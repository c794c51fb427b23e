#pragma once
// The simulated residential proxy: accepts connections on 127.0.0.1 and serves each on a strand.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http.hpp"
#include "identity.hpp"
#include "options.hpp"
#include "pool.hpp"

namespace tarnwick::upstream_sim {

/// One proxy request as received, with what its credentials turned out to be.
struct Request {
  RequestLine line;
  std::string head;
  std::string rest;
  std::string claimed_user;
  std::optional<Identity> identity;
  std::string exit_ip;
};

/// A reply that ends a request, and the outcome it is logged as.
struct Answer {
  std::string reply;
  std::string outcome;
};

/// The simulator's listener and the state shared by all its connections.
class Server {
 public:
  /// Binds 127.0.0.1 at the configured port; throws std::system_error when that fails.
  Server(ContextPool& pool, Options options);

  /// The bound port, useful when 0 was asked for.
  [[nodiscard]] std::uint16_t port() const;

  /// Starts accepting; each connection is served on the next loop of the pool.
  void start();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket client);
  asio::awaitable<void> serve_connect(asio::ip::tcp::socket client, const Request& request);
  asio::awaitable<void> serve_http(asio::ip::tcp::socket client, const Request& request);
  asio::awaitable<void> finish(asio::ip::tcp::socket& client, const Request& request, const Answer& answer);
  asio::awaitable<void> pause_before_answer(asio::ip::tcp::socket& client) const;

  Request make_request(RequestLine line, std::string head, std::string rest);
  std::optional<Answer> connect_refusal(const Request& request, const std::optional<Endpoint>& target);
  std::optional<Answer> http_refusal(const Request& request,
                                     const std::optional<AbsoluteTarget>& target) const;
  [[nodiscard]] Answer geolocation_answer(const Request& request, std::string_view path) const;
  [[nodiscard]] bool is_geo_host(std::string_view host) const;
  /// The target with a name of --loopback-name replaced by the loopback address.
  [[nodiscard]] std::optional<Endpoint> aliased(std::optional<Endpoint> target) const;
  bool take_forced_407();
  void note(const Request& request, std::string_view outcome) const;

  ContextPool& pool_;
  Options options_;
  asio::ip::tcp::acceptor acceptor_;
  ExitAssigner exits_;
  std::atomic<std::uint64_t> forced_407_left_;
  std::string tunnel_answer_;
};

}  // namespace tarnwick::upstream_sim
