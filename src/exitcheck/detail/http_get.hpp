#pragma once
// One plain-HTTP GET through an HTTP proxy on a client of its own, blocking; run it on the
// blocking pool.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "result/result.hpp"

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

/// Where the exchange stopped short of a whole answer.
enum class GetStage {
  proxy_refused,  ///< the proxy address is not one the client accepts
  client_failed,  ///< the client could not be set up
  no_answer,      ///< nothing sent, or no complete answer head before the end or the timeout
  body_failed,    ///< a head arrived, the body could not be read whole
};

/// A failed exchange: the stage it stopped at and the client's description of the failure.
struct GetFailure {
  GetStage stage = GetStage::no_answer;
  std::string description;
};

/// The outcome: the whole body of the answer (its status is not looked at), or the failure.
using GetOutcome = result::Result<std::string, GetFailure>;

/// Sends the GET without any header of the program's own; proxies from the environment are never
/// used.
GetOutcome http_get(const ProxyGet& request);

}  // namespace tarnwick::exitcheck::detail
