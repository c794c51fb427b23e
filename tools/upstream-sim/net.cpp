#include "net.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

namespace tarnwick::upstream_sim {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::string_view head_end = "\r\n\r\n";
// Large enough that a bulk transfer costs a few system calls per megabyte.
constexpr std::size_t pipe_buffer_bytes = 256 * 1024;
constexpr std::size_t drain_buffer_bytes = 4 * 1024;
constexpr auto linger_limit = std::chrono::seconds(5);

void close_both(tcp::socket& a, tcp::socket& b) {
  std::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

// Moves bytes until end of stream and half-closes `to`. Any failure closes both sockets, which
// also ends the opposite direction, since a tunnel with one broken side is of no use.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(pipe_buffer_bytes);
  for (;;) {
    const auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer.get(), pipe_buffer_bytes), use_tuple);
    if (read_error == asio::error::eof) {
      std::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) break;
    const auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
    if (write_error) break;
  }
  close_both(from, to);
}

asio::awaitable<void> drain(tcp::socket& socket) {
  std::array<char, drain_buffer_bytes> sink{};
  for (;;) {
    const auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (error) co_return;
  }
}

asio::awaitable<void> wait_linger_limit(tcp::socket& socket) {
  asio::steady_timer timer(socket.get_executor(), linger_limit);
  co_await timer.async_wait(use_tuple);
}

}  // namespace

asio::awaitable<std::error_code> read_head(tcp::socket& socket, Head& out) {
  std::string buffer;
  const auto [error, size] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, max_head_bytes), head_end, use_tuple);
  if (error) co_return error;
  out.rest = buffer.substr(size);
  buffer.resize(size);
  out.head = std::move(buffer);
  co_return std::error_code{};
}

asio::awaitable<std::error_code> dial(tcp::socket& socket, const Endpoint& target, bool loopback_only) {
  tcp::resolver resolver(socket.get_executor());
  const auto [resolve_error, results] = co_await resolver.async_resolve(
      target.host, std::to_string(target.port), tcp::resolver::numeric_service, use_tuple);
  if (resolve_error) co_return resolve_error;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    if (!loopback_only || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return asio::error::host_not_found;
  const auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (connect_error) co_return connect_error;
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::error_code{};
}

asio::awaitable<void> tunnel(tcp::socket& a, tcp::socket& b) { co_await (pipe(a, b) && pipe(b, a)); }

asio::awaitable<void> exchange(tcp::socket& client, tcp::socket& server) {
  // The server's end of stream ends the exchange: the client's reading side is then cancelled
  // rather than waited for, since a client may keep its connection open after the answer.
  const auto down = [&]() -> asio::awaitable<void> {
    co_await pipe(server, client);
    std::error_code ignored;
    client.cancel(ignored);
  };
  co_await (pipe(client, server) && down());
}

asio::awaitable<void> reply_and_close(tcp::socket& socket, std::string_view reply) {
  const auto [error, written] = co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
  if (error) co_return;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Both legs report failures as values, so whichever ends first wins and cancels the other.
  co_await (drain(socket) || wait_linger_limit(socket));
}

}  // namespace tarnwick::upstream_sim
