#pragma once
// One plain-HTTP GET through an HTTP proxy on a client of its own, blocking; run it on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::exitcheck::detail {

/// Answer bodies above this size are not read: the service's answers are a few dozen bytes, and
/// a peer must not be able to fill the program's memory.
inline constexpr std::size_t max_body_bytes = std::size_t{64} * 1024;

/// Basic credentials for the proxy.
struct ProxyLogin {
  std::string user;
  std::string password;
};

/// What to fetch, through which proxy, and how long the whole exchange may take.
struct ProxyGet {
  std::string url;
  std::string proxy;  ///< "http://host:port"
  std::optional<ProxyLogin> login;
  std::chrono::milliseconds timeout{};
};

/// How far the exchange got.
enum class GetStage {
  proxy_refused,  ///< the proxy address is not one the client accepts
  client_failed,  ///< the client could not be set up
  no_answer,      ///< nothing sent, or no complete answer head before the end or the timeout
  body_failed,    ///< a head arrived, the body could not be read whole
  answered,       ///< head and whole body read; the status is not looked at
};

/// The outcome: the stage reached, the client's description of a failure, and the body.
struct GetOutcome {
  GetStage stage = GetStage::no_answer;
  std::string description;
  std::string body;
};

/// Sends the GET without any header of the program's own; proxies from the environment are never
/// used.
GetOutcome http_get(const ProxyGet& request);

}  // namespace tarnwick::exitcheck::detail
