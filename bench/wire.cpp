/*
 * Implements the I/O helpers that the benchmark's clients and target share, as asio coroutines
 * that hand back error codes instead of throwing, through `use_tuple`. Writers send either given
 * text or filler taken from one shared block, and readers either collect a head up to a mark or
 * count and drop bytes until the peer closes. Two small parsers read a leading number and a status
 * line, and a timer coroutine gives other operations a deadline to race against.
 */
#include "wire.hpp"

#include <charconv>
#include <memory>

#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

namespace tarnwick::bench {

std::string_view filler() noexcept {
  // Built once on first call and kept for the program's life, so the returned view never dangles.
  static const std::string block(bulk_chunk, 'x');
  return block;
}

asio::awaitable<std::error_code> read_until(tcp::socket& socket, std::string& buffer, std::string_view mark) {
  // The buffer may not grow past `max_head`, so a head with no mark in that span ends in an error.
  // Bytes read past the mark stay in `buffer`.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, max_head),
                                                 std::string(mark), use_tuple);
  (void)n;
  co_return ec;
}

asio::awaitable<std::error_code> write_text(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  (void)n;
  co_return ec;
}

asio::awaitable<std::error_code> write_filler(tcp::socket& socket, std::uint64_t count) {
  const auto block = filler();
  while (count > 0) {
    // For example, a count of 2.5 MiB goes out as 1 MiB, 1 MiB, then 0.5 MiB.
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(count, block.size()));
    if (auto ec = co_await write_text(socket, block.substr(0, size))) co_return ec;
    count -= size;
  }
  co_return std::error_code{};
}

asio::awaitable<std::pair<std::error_code, std::uint64_t>> drain(tcp::socket& socket,
                                                                 std::size_t buffer_size) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.get(), buffer_size), use_tuple);
    // Counted before the error checks, so bytes that arrive together with end of stream still
    // count.
    total += n;
    // End of stream is the normal finish and is reported as success.
    if (ec == asio::error::eof) co_return std::pair{std::error_code{}, total};
    if (ec) co_return std::pair{ec, total};
  }
}

std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing stops at the first non-digit, so "42 x" gives 42. Text with no leading digit, or a
  // number too large, gives none.
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

bool status_is_200(std::string_view head) {
  const auto space = head.find(' ');
  return head.starts_with("HTTP/1.") && space != std::string_view::npos &&
         head.substr(space + 1).starts_with("200");
}

asio::awaitable<std::error_code> expire_after(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(use_tuple);
  // The wait's own result is dropped; finishing always yields `timed_out`.
  co_return std::make_error_code(std::errc::timed_out);
}

}  // namespace tarnwick::bench
