/*
 * Runs three loopback listeners, each paired with its own per-connection handler, over a pool of
 * I/O contexts. The constructor calls listen once per handler. listen binds an ephemeral port on a
 * context taken from the pool, spawns accept_loop there and returns the port. accept_loop gives
 * each accepted socket, built on pool.next(), to the handler as a detached coroutine. A handler
 * returns on any failed read or write, and the socket it owns then closes when its frame is
 * destroyed.
 */
#include "sink.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "wire.hpp"

namespace tarnwick::bench {
namespace {

// Awaited results are tested through a declaration (`if (auto ec = co_await ...)`): g++ 12
// miscompiles `if (co_await ...)`, resuming the coroutine in a state it is not in.

std::string http_answer_head(std::uint64_t length) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      length);
}

/// Half-closes, then waits for the peer's end so that our end of stream is the first one.
asio::awaitable<void> close_first(tcp::socket& socket) {
  constexpr std::size_t nothing_expected = 512;
  std::error_code ignored;
  // The send error is ignored because the handler ends either way.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await drain(socket, nothing_expected);
}

asio::awaitable<void> serve_http(tcp::socket socket) {
  std::string head;
  if (auto ec = co_await read_until(socket, head, "\r\n\r\n")) co_return;
  // With a request for .../bytes/4096, the digits right after bytes_path give a length of 4096; a
  // head without bytes_path, or without digits after it, ends the connection with no answer.
  const auto path = head.find(bytes_path);
  const auto length = path == std::string::npos
                          ? std::nullopt
                          : leading_number(std::string_view(head).substr(path + bytes_path.size()));
  if (!length) co_return;
  if (auto ec = co_await write_text(socket, http_answer_head(*length))) co_return;
  if (auto ec = co_await write_filler(socket, *length)) co_return;
  co_await close_first(socket);
}

/// Counts `expected` bytes, of which `buffered` already arrived; the error, if any.
asio::awaitable<std::error_code> count_bytes(tcp::socket& socket, std::string& buffered,
                                             std::uint64_t expected) {
  // Bytes already read past the count line count toward `expected`. For example, with expected 100
  // and 30 buffered, 30 are erased and 70 are left to read; with 130 buffered, 100 are erased and
  // 30 stay for the next line.
  const auto taken = std::min<std::uint64_t>(expected, buffered.size());
  buffered.erase(0, taken);
  std::uint64_t left = expected - taken;
  // The buffer is sized to at most bulk_chunk, and smaller for short counts; its contents are
  // discarded, so it is never zero-filled. When left is 0 the loop is skipped.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, bulk_chunk));
  const auto buffer = std::make_unique_for_overwrite<char[]>(room);
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), want), use_tuple);
    if (ec) co_return ec;
    left -= n;
  }
  co_return std::error_code{};
}

asio::awaitable<void> serve_raw(tcp::socket socket) {
  if (auto ec = co_await write_text(socket, greeting)) co_return;
  std::string buffered;
  for (;;) {
    // Any failure here, including the client's end of stream, leaves the loop so that the send
    // side is half-closed below rather than simply dropped.
    if (auto ec = co_await read_until(socket, buffered, "\n")) break;
    const auto line_end = buffered.find('\n');
    const auto expected = leading_number(buffered);
    // A line that does not start with a number ends the connection without the half-close.
    if (!expected) co_return;
    buffered.erase(0, line_end + 1);
    if (auto ec = co_await count_bytes(socket, buffered, *expected)) co_return;
    // The acknowledgement echoes the count, as in "=65536\n" after 65536 bytes.
    if (auto ec = co_await write_text(socket, fmt::format("={}\n", *expected))) co_return;
  }
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_hello(tcp::socket socket) {
  if (auto ec = co_await write_text(socket, greeting)) co_return;
  co_await close_first(socket);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, ContextPool& pool,
                                  asio::awaitable<void> (*serve)(tcp::socket)) {
  for (;;) {
    tcp::socket socket(pool.next());
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    // Aborted means the acceptor was closed or cancelled, which ends the loop; any other accept
    // error is skipped, and a fresh socket is tried.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::error_code ignored;
    // Disables Nagle so that the short greeting and acknowledgements go out at once.
    socket.set_option(tcp::no_delay(true), ignored);
    // The executor is read before the socket is moved into the handler's argument.
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

Sink::Sink(std::size_t threads) : pool_(threads) {
  ports_.http = listen(serve_http);
  ports_.raw = listen(serve_raw);
  ports_.hello = listen(serve_hello);
}

std::uint16_t Sink::listen(Serve serve) {
  auto& context = pool_.next();
  // Opens, binds and listens with the system's largest backlog.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 asked the system for a free port; it is read back before the acceptor is moved into the
  // loop.
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(context, accept_loop(std::move(acceptor), pool_, serve), asio::detached);
  return port;
}

}  // namespace tarnwick::bench
