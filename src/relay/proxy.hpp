#pragma once
// Serving one client connection: local replies, the bandwidth gate, CONNECT tunnels, plain HTTP.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tarnwick::relay {

struct RelayShared;

/// Serves exactly one request on `client`; an error is what the connection task logs at DEBUG.
asio::awaitable<std::error_code> serve_client(asio::ip::tcp::socket client,
                                              std::shared_ptr<const RelayShared> shared);

}  // namespace tarnwick::relay
