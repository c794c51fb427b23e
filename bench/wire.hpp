#pragma once
// What the benchmark's clients and its target server say to each other, and the I/O helpers
// both use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnwick::bench {

using asio::ip::tcp;
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// Bulk transfers move this much per read or write on the benchmark's own side.
inline constexpr std::size_t bulk_chunk = 1 << 20;
/// The target's first byte on every raw connection: the tunnel reaches it.
inline constexpr std::string_view greeting = "+";
/// The end of a reply head followed by the greeting: a tunnel is open end to end.
inline constexpr std::string_view open_tunnel_mark = "\r\n\r\n+";
/// The HTTP source serves GET <anything>/bytes/N with N bytes.
inline constexpr std::string_view bytes_path = "/bytes/";
/// Longest head either side reads.
inline constexpr std::size_t max_head = 64 * 1024;

/// A read-only block of filler bytes, `bulk_chunk` long, shared by every sender.
std::string_view filler() noexcept;

/// Reads into `buffer` until it holds `mark` (bytes already there count); the error, if any.
asio::awaitable<std::error_code> read_until(tcp::socket& socket, std::string& buffer, std::string_view mark);

/// Writes all of `bytes`.
asio::awaitable<std::error_code> write_text(tcp::socket& socket, std::string_view bytes);

/// Writes `count` filler bytes in chunks of `bulk_chunk`.
asio::awaitable<std::error_code> write_filler(tcp::socket& socket, std::uint64_t count);

/// Reads and drops bytes, `buffer_size` at a time, until end of stream; the number read, or the error.
asio::awaitable<std::pair<std::error_code, std::uint64_t>> drain(tcp::socket& socket,
                                                                 std::size_t buffer_size = bulk_chunk);

/// The decimal number at the start of `text`, if any.
std::optional<std::uint64_t> leading_number(std::string_view text);

/// True when a head's status line says 200.
bool status_is_200(std::string_view head);

/// Completes after `period` with a timeout error, so it can lose a race with `||`.
asio::awaitable<std::error_code> expire_after(std::chrono::milliseconds period);

}  // namespace tarnwick::bench
