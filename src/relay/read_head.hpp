#pragma once
// Reading one HTTP head from a socket.

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/head.hpp"

namespace tarnwick::relay {

/// Reads until CR LF CR LF; past 65,536 bytes without it, fails with "request head too large".
/// End of stream gives whatever arrived as the head.
asio::awaitable<std::error_code> read_head(asio::ip::tcp::socket& stream, Head& out);

}  // namespace tarnwick::relay
