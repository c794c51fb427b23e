/*
 * Drives every probe as an asio coroutine. A bulk transfer runs alone on a throwaway context in
 * the calling thread. The rate test and the idle tunnels spread their coroutines over the pool and
 * block on the futures until all have finished. Tunnels are opened by open_tunnel and exercised by
 * exchange, which writes a decimal count and that many bytes and expects the count echoed back
 * after '='.
 */
#include "probes.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "wire.hpp"

namespace tarnwick::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// step_limit caps one tunnel step in the rate and idle tests; transfer_limit caps a whole bulk
// transfer.
constexpr auto step_limit = 30s;
constexpr auto transfer_limit = 300s;
constexpr std::string_view ping = "1\nx";
constexpr std::string_view ping_answer = "=1\n";

// Used for any answer other than the one expected: a non-200 status, a wrong echo or body size, or
// stray bytes.
std::error_code unexpected_answer() { return std::make_error_code(std::errc::protocol_error); }

std::string loopback_authority(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

/// `op`, or a timeout error when it has not finished within `limit` (it is then cancelled).
asio::awaitable<std::error_code> bounded(asio::awaitable<std::error_code> op,
                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator ends with whichever side finishes first and cancels the other; both sides
  // yield an error_code, so the winner's is returned.
  auto outcome = co_await (std::move(op) || expire_after(limit));
  co_return std::visit([](std::error_code ec) { return ec; }, outcome);
}

/// Runs `task` to completion on a context of its own in this thread.
template <typename T>
T run_here(asio::awaitable<T> task) {
  // run returns once the task has finished, and get rethrows anything the task threw.
  asio::io_context context(1);
  auto result = asio::co_spawn(context, std::move(task), asio::use_future);
  context.run();
  return result.get();
}

asio::awaitable<std::error_code> connect_proxy(tcp::socket& socket, const ProxyAddress& proxy) {
  auto [ec] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxy.port), use_tuple);
  if (ec) co_return ec;
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::error_code{};
}

/// Connects, asks for a tunnel to `port` and reads the answer up to the target's greeting;
/// `buffer` keeps whatever followed it.
asio::awaitable<std::error_code> open_tunnel(tcp::socket& socket, const ProxyAddress& proxy,
                                             std::uint16_t port, std::string& buffer) {
  if (auto ec = co_await connect_proxy(socket, proxy)) co_return ec;
  const auto authority = loopback_authority(port);
  const auto request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n{1}\r\n", authority, proxy.authorization_line);
  if (auto ec = co_await write_text(socket, request)) co_return ec;
  if (auto ec = co_await read_until(socket, buffer, open_tunnel_mark)) co_return ec;
  if (!status_is_200(buffer)) co_return unexpected_answer();
  // Drops the reply through the mark; bytes that arrived in the same reads stay in the buffer for
  // exchange or expect_end.
  buffer.erase(0, buffer.find(open_tunnel_mark) + open_tunnel_mark.size());
  co_return std::error_code{};
}

/// Sends `count` bytes to the raw target and reads its confirmation.
asio::awaitable<std::error_code> exchange(tcp::socket& socket, std::string& buffer, std::uint64_t count) {
  // For count 1 this sends "1\n" plus one filler byte and waits for "=1\n".
  if (auto ec = co_await write_text(socket, fmt::format("{}\n", count))) co_return ec;
  if (auto ec = co_await write_filler(socket, count)) co_return ec;
  const auto answer = fmt::format("={}\n", count);
  if (auto ec = co_await read_until(socket, buffer, answer)) co_return ec;
  // Bytes ahead of the echo, such as leftovers from the tunnel's opening, make the answer wrong.
  if (!buffer.starts_with(answer)) co_return unexpected_answer();
  buffer.erase(0, answer.size());
  co_return std::error_code{};
}

asio::awaitable<std::error_code> timed_upload(ProxyAddress proxy, std::uint16_t port, std::uint64_t bytes,
                                              Transfer& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::string buffer;
  if (auto ec = co_await open_tunnel(socket, proxy, port, buffer)) co_return ec;
  // The clock starts once the tunnel is up, which leaves the CONNECT round trip out of the
  // throughput.
  const auto start = Clock::now();
  if (auto ec = co_await exchange(socket, buffer, bytes)) co_return ec;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.bytes = bytes;
  co_return std::error_code{};
}

asio::awaitable<std::error_code> timed_download(ProxyAddress proxy, std::uint16_t port, std::uint64_t bytes,
                                                Transfer& out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto ec = co_await connect_proxy(socket, proxy)) co_return ec;
  const auto authority = loopback_authority(port);
  const auto request =
      fmt::format("GET http://{0}{1}{2} HTTP/1.1\r\nHost: {0}\r\n{3}Connection: close\r\n\r\n", authority,
                  bytes_path, bytes, proxy.authorization_line);
  const auto start = Clock::now();
  if (auto ec = co_await write_text(socket, request)) co_return ec;
  std::string head;
  if (auto ec = co_await read_until(socket, head, "\r\n\r\n")) co_return ec;
  if (!status_is_200(head)) co_return unexpected_answer();
  // Counts the body bytes that came with the head. If a 1200-byte read has its blank line at 146,
  // the head ends at 150 and 1050 bytes are early.
  const auto early = head.size() - (head.find("\r\n\r\n") + 4);
  auto [ec, rest] = co_await drain(socket);
  if (ec) co_return ec;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.bytes = early + rest;
  // A body of the wrong size keeps its figures but is still reported as an error.
  co_return out.bytes == bytes ? std::error_code{} : unexpected_answer();
}

template <typename Timed>
Transfer run_transfer(Timed timed, const ProxyAddress& proxy, std::uint16_t port, std::uint64_t bytes) {
  Transfer transfer;
  // transfer may be passed by reference because run_here finishes the coroutine first. A transfer
  // that stops before timing ends keeps zero seconds, so mb_per_second reads zero.
  const auto ec = run_here(bounded(timed(proxy, port, bytes, transfer), transfer_limit));
  if (ec) transfer.error = ec.message();
  return transfer;
}

/// Waits for the far side's end of stream; anything else arriving first is an error.
asio::awaitable<std::error_code> expect_end(tcp::socket& socket, const std::string& buffer) {
  if (!buffer.empty()) co_return unexpected_answer();
  char byte = 0;
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
  // End of stream is success; a byte arriving instead is a protocol error, and any other failure
  // is passed on.
  if (ec == asio::error::eof) co_return std::error_code{};
  co_return ec ? ec : unexpected_answer();
}

asio::awaitable<std::error_code> short_tunnel(const ProxyAddress& proxy, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  std::string buffer;
  if (auto ec = co_await open_tunnel(socket, proxy, port, buffer)) co_return ec;
  co_return co_await expect_end(socket, buffer);
}

/// Counters shared by the rate test's clients.
struct RateShared {
  ProxyAddress proxy;
  std::uint16_t port = 0;
  Clock::time_point window_start;
  Clock::time_point window_end;
  // Clients on several pool threads update these at once, hence the atomics and the mutex over
  // first_error. The window times are set before any client starts.
  std::atomic<std::uint64_t> counted{0};
  std::atomic<std::uint64_t> errors{0};
  std::mutex error_mutex;
  std::string first_error;
};

void note_error(std::mutex& mutex, std::string& first, const std::error_code& ec) {
  const std::lock_guard guard(mutex);
  if (first.empty()) first = ec.message();
}

asio::awaitable<void> rate_client(RateShared& shared) {
  // Clients also run through the warmup, so the proxy is loaded when counting starts. A tunnel
  // begun near window_end can outlast it by up to step_limit.
  while (Clock::now() < shared.window_end) {
    if (auto ec = co_await bounded(short_tunnel(shared.proxy, shared.port), step_limit)) {
      // Errors are counted at any time, warmup included, and the client retries at once.
      shared.errors.fetch_add(1, std::memory_order_relaxed);
      note_error(shared.error_mutex, shared.first_error, ec);
      continue;
    }
    const auto done = Clock::now();
    // With a 500 ms warmup and a 3 s window, tunnels finishing at 0.4 s or 3.5 s are not counted,
    // and one finishing at 0.5 s is.
    if (done >= shared.window_start && done < shared.window_end) {
      shared.counted.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

/// Starts `task` on `context` and returns its future.
template <typename T>
std::future<T> start_on(asio::io_context& context, asio::awaitable<T> task) {
  return asio::co_spawn(context, std::move(task), asio::use_future);
}

template <typename Future>
void wait_all(std::vector<Future>& futures) {
  for (auto& future : futures) future.get();
}

}  // namespace

double Transfer::mb_per_second() const noexcept {
  // Decimal megabytes: 2147483648 bytes in 2 s gives about 1073.7.
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

double RateResult::per_second() const noexcept {
  // Divides by the window length, not the clients' whole run: 30000 tunnels in a 3 s window give
  // 10000 per second.
  return seconds > 0 ? static_cast<double>(tunnels) / seconds : 0.0;
}

Transfer tunnel_upload(const ProxyAddress& proxy, std::uint16_t raw_port, std::uint64_t bytes) {
  return run_transfer(timed_upload, proxy, raw_port, bytes);
}

Transfer http_download(const ProxyAddress& proxy, std::uint16_t http_port, std::uint64_t bytes) {
  return run_transfer(timed_download, proxy, http_port, bytes);
}

RateResult tunnel_rate(ContextPool& pool, const ProxyAddress& proxy, std::uint16_t hello_port,
                       std::size_t clients, std::chrono::milliseconds warmup,
                       std::chrono::milliseconds window) {
  RateShared shared;
  shared.proxy = proxy;
  shared.port = hello_port;
  shared.window_start = Clock::now() + warmup;
  shared.window_end = shared.window_start + window;
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < clients; ++i) running.push_back(start_on(pool.next(), rate_client(shared)));
  // Blocking until every client returns keeps shared, which lives on this stack, alive for all of
  // them.
  wait_all(running);
  return RateResult{shared.counted.load(), shared.errors.load(),
                    std::chrono::duration<double>(window).count(), shared.first_error};
}

IdleTunnels::IdleTunnels(ContextPool& pool, ProxyAddress proxy, std::uint16_t raw_port)
    : pool_(pool), proxy_(std::move(proxy)), raw_port_(raw_port) {}

std::size_t IdleTunnels::open_until(std::size_t total, std::size_t parallel) {
  const auto first = sockets_.size();
  // Calls only grow the set; a total at or below the current count opens nothing.
  if (total <= first) return 0;
  // New slots start null. Each index is taken from the shared counter by exactly one worker,
  // starting after the tunnels already held.
  sockets_.resize(total);
  std::atomic<std::size_t> next{first};
  std::atomic<std::size_t> failures{0};
  std::mutex error_mutex;
  auto worker = [&]() -> asio::awaitable<void> {
    for (auto index = next.fetch_add(1); index < total; index = next.fetch_add(1)) {
      auto socket = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
      std::string buffer;
      auto ec = co_await bounded(open_tunnel(*socket, proxy_, raw_port_, buffer), step_limit);
      // The one-byte exchange proves data flows end to end before the tunnel counts.
      if (!ec) ec = co_await bounded(exchange(*socket, buffer, 1), step_limit);
      if (ec) {
        failures.fetch_add(1);
        note_error(error_mutex, first_error_, ec);
        continue;
      }
      sockets_[index] = std::move(socket);
    }
  };
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < parallel; ++i) running.push_back(start_on(pool_.next(), worker()));
  wait_all(running);
  // Removing the null slots of failed attempts leaves total minus failures. With 10000 asked and 3
  // failures the size is 9997, and a later call with 10000 tries 3 more.
  std::erase(sockets_, nullptr);
  return failures.load();
}

std::size_t IdleTunnels::ping_all() {
  std::atomic<std::size_t> failures{0};
  std::mutex error_mutex;
  auto one = [&](tcp::socket& socket) -> asio::awaitable<void> {
    std::string buffer;
    if (auto ec = co_await bounded(exchange(socket, buffer, 1), step_limit)) {
      failures.fetch_add(1);
      note_error(error_mutex, first_error_, ec);
    }
  };
  std::vector<std::future<void>> running;
  // Each ping runs on the context its socket was opened on, and all run at once; a failed ping
  // keeps its tunnel.
  for (auto& socket : sockets_)
    running.push_back(asio::co_spawn(socket->get_executor(), one(*socket), asio::use_future));
  wait_all(running);
  return failures.load();
}

std::size_t IdleTunnels::count_still_open(std::chrono::milliseconds bound) {
  std::atomic<std::size_t> open{0};
  auto one = [&](tcp::socket& socket) -> asio::awaitable<void> {
    char byte = 0;
    auto read = [&]() -> asio::awaitable<std::error_code> {
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
        // Any error, end of stream included, means the far side closed, and the wait ends cleanly;
        // arriving data is discarded.
        if (ec) co_return std::error_code{};
      }
    };
    // Only a timeout leaves a set code here, marking a tunnel still open. The sockets wait in
    // parallel, so the whole call takes about bound.
    if (auto ec = co_await bounded(read(), bound)) open.fetch_add(1);
  };
  std::vector<std::future<void>> running;
  for (auto& socket : sockets_)
    running.push_back(asio::co_spawn(socket->get_executor(), one(*socket), asio::use_future));
  wait_all(running);
  return open.load();
}

// Destroying the sockets closes them; the next open_until starts from zero.
void IdleTunnels::close_all() { sockets_.clear(); }

}  // namespace tarnwick::bench
