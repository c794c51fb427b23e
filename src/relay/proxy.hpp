#pragma once
// Serving one client connection: local replies, the bandwidth gate, CONNECT tunnels, plain HTTP.

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "relay/head.hpp"
#include "relay/read_head.hpp"

namespace tarnwick::relay {

struct RelayShared;

/// Serves exactly one request on `client`; an error is what the connection task logs at DEBUG.
asio::awaitable<std::error_code> serve_client(asio::ip::tcp::socket client,
                                              std::shared_ptr<const RelayShared> shared);

/// The CONNECT path, with the target as received.
asio::awaitable<std::error_code> serve_connect(asio::ip::tcp::socket& client, std::string target,
                                               const RelayShared& shared);

/// The plain-HTTP path, with the client's head and the bytes that came with it.
asio::awaitable<std::error_code> serve_http(asio::ip::tcp::socket& client, Head request,
                                            std::string target, const RelayShared& shared);

}  // namespace tarnwick::relay
