#pragma once
// The two ways of asking the IP-geolocation service where traffic leaves: through the local
// relay under the current session, and straight through the upstream under a given identifier.
// Every lookup builds a client of its own on the blocking pool and shares nothing with others.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "creds/creds.hpp"
#include "exitcheck/records.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::exitcheck {

/// The whole exchange of a lookup through the relay, body included.
inline constexpr std::chrono::seconds relay_lookup_timeout{20};
/// The whole exchange of one lookup through the upstream.
inline constexpr std::chrono::seconds upstream_lookup_timeout{15};
/// The request of the lookup through the relay.
inline constexpr std::string_view exit_lookup_path = "/json/?fields=query,city,regionName,country";
/// The request of the lookup through the upstream.
inline constexpr std::string_view exit_ip_path = "/json/?fields=query";

/// Where the service is asked and how long one exchange may take.
struct GeoService {
  std::string host;
  std::chrono::milliseconds timeout{};
};

/// The built-in service host with the relay lookup's timeout.
GeoService relay_lookup_service();
/// The built-in service host with the upstream lookup's timeout.
GeoService upstream_lookup_service();

/// Why a lookup through the relay has no answer: a text meant for the user.
struct LookupError {
  std::string text;
};

/// The service's answer, or why there is none.
using ExitLookup = std::variant<IpApi, LookupError>;

/// Asks the service through the relay on 127.0.0.1:`relay_port`, which forwards the request
/// upstream like any plain-HTTP request of the isolated browser. Awaits the pool's thread
/// without holding anything; `pool` must outlive the lookup.
asio::awaitable<ExitLookup> lookup_through_relay(runtime::BlockingPool& pool, std::uint16_t relay_port,
                                                 GeoService service = relay_lookup_service());

/// The exit address that the upstream in `creds` gives to `session_id`, with the credentials'
/// own country and geo; none after any failure, which is not reported.
asio::awaitable<std::optional<std::string>> exit_ip_through_upstream(
    runtime::BlockingPool& pool, creds::CredsResponse creds, std::string session_id,
    GeoService service = upstream_lookup_service());

}  // namespace tarnwick::exitcheck
