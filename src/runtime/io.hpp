#pragma once
// The few I/O idioms every task writes the same way: failures as values, a pause, a whole write.

#include <chrono>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tarnwick::runtime {

/// The completion token for operations whose failures are ordinary outcomes (a peer gone, a
/// cancelled wait): the error comes back with the results instead of as an exception.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Waits for `period` on the task's own worker; a cancellation ends the wait early and quietly.
inline asio::awaitable<void> sleep(std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  auto [ec] = co_await timer.async_wait(use_tuple);
  (void)ec;
}

/// Writes all of `bytes`, which must outlive the write; the error, if any.
template <typename Stream>
asio::awaitable<std::error_code> write_all(Stream& stream, std::string_view bytes) {
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
  (void)written;
  co_return ec;
}

}  // namespace tarnwick::runtime
