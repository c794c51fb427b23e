#include "relay/relay.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "relay/proxy.hpp"
#include "runtime/io.hpp"

namespace tarnwick::relay {
namespace {

using asio::ip::tcp;
using logging::Level;
constexpr std::string_view log_target = "tarnwick::relay";
using runtime::use_tuple;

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

/// How one connection is stopped: the relay's stop cancels the connection's token, which emits
/// on the connection's cancellation slot from the connection's own thread.
struct ConnectionStop {
  /// Kept here: a parent reaches its children only while someone holds them.
  runtime::CancelToken token;
  asio::cancellation_signal signal;
  runtime::CancelToken::Registration registration;
  bool stopped = false;
};

/// True for the exception with which a stopped coroutine leaves its next `co_await`.
bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

/// Serves one connection on the executor its socket belongs to; runs on that executor's thread,
/// so the slot, the signal and the registration are only ever touched there.
void run_connection(tcp::socket socket, std::shared_ptr<const RelayShared> shared,
                    runtime::CancelToken token) {
  const auto ex = socket.get_executor();
  auto stop = std::make_shared<ConnectionStop>();
  stop->token = token;
  asio::co_spawn(ex, serve_client(std::move(socket), std::move(shared)),
                 asio::bind_cancellation_slot(
                     stop->signal.slot(), [stop](const std::exception_ptr& error, std::error_code ec) {
                       stop->registration = {};
                       if (error) {
                         if (!(stop->stopped && is_abort(error))) {
                           runtime::detail::report_escaped("relay connection", error);
                         }
                       } else if (ec) {
                         logging::log(Level::Debug, log_target, {}, "connection ended: {}", ec);
                       }
                     }));
  // Registered after the spawn: a token cancelled already emits once the task has begun.
  stop->registration = runtime::on_cancel_post(token, ex, stop, [](ConnectionStop& s) {
    s.stopped = true;
    s.signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const RelayShared> shared,
                                  runtime::CancelToken root) {
  const auto ex = co_await asio::this_coro::executor;
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
  // The stop ends a pending accept from this task's own thread.
  const auto registration = runtime::on_cancel_post(root, ex, acceptor, [](tcp::acceptor& a) {
    std::error_code ignored;
    a.cancel(ignored);
  });
  while (!root.is_cancelled()) {
    const runtime::Executor worker = shared->workers ? shared->workers() : ex;
    auto [ec, socket] = co_await acceptor->async_accept(worker, use_tuple);
    if (root.is_cancelled()) break;
    if (ec) {
      logging::log(Level::Warn, log_target, {}, "accept error: {}", ec);
      co_await runtime::sleep(accept_error_pause);
      continue;
    }
    asio::post(worker, [socket = std::move(socket), shared, token = root.child()]() mutable {
      run_connection(std::move(socket), std::move(shared), std::move(token));
    });
  }
  std::error_code ignored;
  acceptor->close(ignored);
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
      auto guard = co_await shared->upstream.session->lock.lock();
      label = shared->upstream.session->session.label();
    }
    if (const auto closed = shared->records->tunnels.close_idle_tunnels(label); closed > 0) {
      logging::log(Level::Info, log_target, {{"closed", std::uint64_t{closed}}},
                   "closed idle tunnels after identity change");
    }
  }
}

}  // namespace

std::shared_ptr<Records> make_records(const std::filesystem::path& data_dir, const RecordSettings& settings) {
  return std::make_shared<Records>(
      bandwidth::BandwidthTracker::load(data_dir, settings.session_limit_mb, settings.month_limit_mb),
      settings);
}

asio::awaitable<StartResult> start(std::shared_ptr<Records> records, Upstream upstream,
                                   runtime::ExecutorSource workers,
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
    co_await runtime::sleep(bind_retry_pause);
  }
  if (!bound) co_return last_error;

  std::error_code ec;
  const auto port = acceptor.local_endpoint(ec).port();
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    co_return ec;
  }

  // The record is watched itself, not the records it refers to, which the program holds as well:
  // whichever task lets go of it last, on whichever worker, marks the run's end.
  runtime::CancelToken tasks_ended;
  const std::shared_ptr<const RelayShared> shared(
      new RelayShared{std::move(upstream), std::move(records), std::move(workers)},
      [tasks_ended](const RelayShared* released) {
        delete released;
        tasks_ended.cancel();
      });
  runtime::CancelToken root;
  logging::log(Level::Info, log_target,
               {{"port", std::uint64_t{port}}, {"upstream", std::string_view(shared->upstream.host)}},
               "relay started");
  runtime::spawn(ex, idle_tunnel_closer(shared, root), "idle-tunnel closer");
  auto accept_task = runtime::spawn(ex, accept_loop(std::move(acceptor), shared, root), "relay accept loop");
  co_return RelayHandle{root, std::move(accept_task), port, runtime::JoinHandle(std::move(tasks_ended))};
}

asio::awaitable<void> stop(RelayHandle handle) {
  handle.cancel.cancel();
  co_await handle.accept_task.join();
  logging::log(Level::Info, log_target, {{"port", std::uint64_t{handle.port}}}, "relay stopped");
}

}  // namespace tarnwick::relay
