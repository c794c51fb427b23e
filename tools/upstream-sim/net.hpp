#pragma once
// Socket plumbing of the simulator: reading heads, dialing, piping bytes and closing politely.

#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "http.hpp"

namespace tarnwick::upstream_sim {

using asio::ip::tcp;

/// Completion token that reports failures as values: most of them are a peer going away.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A request head up to and including its empty line, and the bytes read past it.
struct Head {
  std::string head;
  std::string rest;
};

/// Reads one head of at most 64 KiB; `asio::error::not_found` when it is longer.
asio::awaitable<std::error_code> read_head(tcp::socket& socket, Head& out);

/// Resolves and connects; with `loopback_only` any address off the loopback interface is skipped.
asio::awaitable<std::error_code> dial(tcp::socket& socket, const Endpoint& target, bool loopback_only);

/// Copies both ways until both sides have closed, passing each end of stream on as a half-close.
asio::awaitable<void> tunnel(tcp::socket& a, tcp::socket& b);

/// Carries the client's body up and the answer down until the server closes.
asio::awaitable<void> exchange(tcp::socket& client, tcp::socket& server);

/// Writes `reply`, then closes without letting unread input turn the close into a reset.
asio::awaitable<void> reply_and_close(tcp::socket& socket, std::string_view reply);

}  // namespace tarnwick::upstream_sim
