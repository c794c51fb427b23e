#include "relay/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "relay/proxy.hpp"

namespace tarnwick::relay {
namespace {

using asio::ip::tcp;
using logging::Level;
constexpr std::string_view log_target = "tarnwick::relay";
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::error_code bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  std::error_code ec;
  if (acceptor.is_open()) acceptor.close(ec);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

asio::awaitable<void> pause(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const RelayShared> shared,
                                      runtime::CancelToken token) {
  auto outcome = co_await runtime::race(serve_client(std::move(socket), std::move(shared)), token.wait());
  if (outcome.index() == 0) {
    if (auto ec = std::get<0>(outcome)) {
      logging::log(Level::Debug, log_target, {}, "connection ended: {}", ec);
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const RelayShared> shared,
                                  runtime::CancelToken root) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await runtime::race(acceptor.async_accept(use_tuple), root.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      logging::log(Level::Warn, log_target, {}, "accept error: {}", ec);
      co_await pause(accept_error_pause);
      continue;
    }
    runtime::spawn(ex, connection_task(std::move(socket), shared, root.child()), "relay connection");
  }
  std::error_code ignored;
  acceptor.close(ignored);
}

asio::awaitable<void> idle_tunnel_closer(std::shared_ptr<const RelayShared> shared,
                                         runtime::CancelToken root) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed schedule: the first tick is due at once, and missed ticks follow back to back.
  auto due = asio::steady_timer::clock_type::now();
  for (;;) {
    timer.expires_at(due);
    auto tick = co_await runtime::race(timer.async_wait(use_tuple), root.wait());
    if (tick.index() == 1) co_return;
    due += idle_closer_period;

    std::string label;
    {
      auto guard = co_await shared->session->lock.lock();
      label = shared->session->session.label();
    }
    if (const auto closed = shared->tunnels->close_idle_tunnels(label); closed > 0) {
      logging::log(Level::Info, log_target, {{"closed", std::uint64_t{closed}}},
                   "closed idle tunnels after identity change");
    }
  }
}

}  // namespace

asio::awaitable<StartResult> start(std::shared_ptr<const RelayShared> shared,
                                   std::optional<std::uint16_t> previous_port) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);

  bool bound = false;
  if (previous_port) {
    if (!bind_loopback(acceptor, *previous_port)) {
      bound = true;
      logging::log(Level::Info, log_target, {{"port", std::uint64_t{*previous_port}}},
                   "relay re-bound its previous port (PAC URL stays valid)");
    } else {
      logging::log(Level::Warn, log_target, {},
                   "previous relay port {} is unavailable; taking a new port (relaunch the proxied "
                   "Chrome so it picks up the new PAC URL)",
                   *previous_port);
    }
  }
  std::error_code last_error;
  for (int attempt = 0; !bound && attempt < ephemeral_attempts; ++attempt) {
    last_error = bind_loopback(acceptor, 0);
    if (!last_error) {
      bound = true;
      break;
    }
    logging::log(Level::Warn, log_target, {}, "ephemeral bind failed, retrying: {}", last_error);
    co_await pause(bind_retry_pause);
  }
  if (!bound) co_return StartResult{std::nullopt, last_error};

  std::error_code ec;
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    co_return StartResult{std::nullopt, ec};
  }

  runtime::CancelToken root;
  logging::log(Level::Info, log_target,
               {{"port", std::uint64_t{port}}, {"upstream", std::string_view(shared->upstream_host)}},
               "relay started");
  runtime::spawn(ex, idle_tunnel_closer(shared, root), "idle-tunnel closer");
  auto accept_task = runtime::spawn(ex, accept_loop(std::move(acceptor), shared, root), "relay accept loop");
  co_return StartResult{RelayHandle{root, std::move(accept_task), port}, {}};
}

asio::awaitable<void> stop(RelayHandle handle) {
  handle.cancel.cancel();
  co_await handle.accept_task.join();
  logging::log(Level::Info, log_target, {{"port", std::uint64_t{handle.port}}}, "relay stopped");
}

}  // namespace tarnwick::relay
