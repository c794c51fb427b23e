#pragma once
// A small HTTPS server on 127.0.0.1 that plays the credential broker for tests and demo runs.

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "scenario.hpp"

namespace tarnwick::fake_broker {

/// One request as read from a connection.
struct Request;

/// Serves the two broker endpoints, the update manifest and the package by the scenario; every
/// connection is its own coroutine on the one io_context, so the shared counters need no lock.
class Server {
 public:
  /// Binds 127.0.0.1:`port` (0: any free port); requests are appended to `log_path` when given.
  Server(asio::io_context& io, asio::ssl::context& tls, Scenario scenario,
         const std::optional<std::filesystem::path>& log_path, unsigned short port);

  /// The port actually bound.
  [[nodiscard]] unsigned short port() const;
  /// Starts accepting; the io_context must be run by the caller.
  void start();

 private:
  /// One endpoint's answer with the requests counted for its gathering.
  struct Endpoint {
    Endpoint(asio::io_context& io, Answer a) : answer(std::move(a)), gate(io) {
      gate.expires_at(asio::steady_timer::time_point::max());
    }
    Answer answer;
    std::size_t arrived = 0;
    asio::steady_timer gate;
  };

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> gather(Endpoint& endpoint);
  [[nodiscard]] Answer answer_for(const Request& request) const;
  Endpoint* endpoint_for(const Request& request);
  void record(const Request& request);

  asio::io_context& io_;
  asio::ssl::context& tls_;
  asio::ip::tcp::acceptor acceptor_;
  Endpoint creds_;
  Endpoint health_;
  Endpoint update_;
  std::optional<Account> account_;
  Answer package_;
  std::optional<std::ofstream> log_;
};

}  // namespace tarnwick::fake_broker
