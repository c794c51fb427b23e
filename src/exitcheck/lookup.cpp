/*
 * Looks up the exit IP from the built-in geo service with a plain-HTTP GET run on the blocking
 * pool. Through the local relay, the answer is decoded whole and every failure becomes a
 * LookupError text. Through the upstream proxy with the session's login, only the exit IP is kept,
 * and any failure gives nothing.
 */
#include "exitcheck/lookup.hpp"

#include <utility>

#include <fmt/format.h>

#include "exitcheck/build_settings.hpp"
#include "exitcheck/detail/http_get.hpp"
#include "json/decode.hpp"
#include "session/session.hpp"

namespace tarnwick::exitcheck {
namespace {

constexpr std::string_view relay_proxy_template = "http://127.0.0.1:{}";
constexpr std::string_view upstream_proxy_template = "http://{}:{}";
constexpr std::string_view service_url_template = "http://{}{}";
constexpr std::string_view proxy_config_text = "proxy config: {}";
constexpr std::string_view client_build_text = "client build: {}";
constexpr std::string_view unreachable_text = "Couldn't reach the internet through the relay.";
constexpr std::string_view parse_failure_text = "exit check parse: {}";

// Host and path are joined with nothing between them, so the path must bring its own leading
// slash.
std::string service_url(const GeoService& service, std::string_view path) {
  return fmt::format(service_url_template, service.host, path);
}

// The failure texts of the lookup through the relay.
LookupError relay_failure(const detail::GetFailure& failure) {
  // Body read failures share the parse prefix with undecodable JSON. A missing answer gets the
  // fixed unreachable text with no detail.
  switch (failure.stage) {
    case detail::GetStage::proxy_refused:
      return LookupError{fmt::format(proxy_config_text, failure.description)};
    case detail::GetStage::client_failed:
      return LookupError{fmt::format(client_build_text, failure.description)};
    case detail::GetStage::body_failed:
      return LookupError{fmt::format(parse_failure_text, failure.description)};
    case detail::GetStage::no_answer:
      break;
  }
  return LookupError{std::string(unreachable_text)};
}

// Only a complete answer is read further.
ExitLookup relay_answer(const detail::GetOutcome& outcome) {
  if (!outcome) return relay_failure(outcome.error());
  // The body is decoded whatever the answer's status, because http_get does not look at the
  // status.
  auto answer = json::read<IpApi>(*outcome);
  if (!answer) return LookupError{fmt::format(parse_failure_text, answer.error().message)};
  return std::move(*answer);
}

std::optional<std::string> upstream_answer(const detail::GetOutcome& outcome) {
  // A failed GET and undecodable JSON both give no value, and their descriptions are dropped.
  if (!outcome) return std::nullopt;
  auto answer = json::read<IpQuery>(*outcome);
  if (!answer) return std::nullopt;
  return std::move(answer->query);
}

}  // namespace

// Both services use the same host and differ only in their time limits.
GeoService relay_lookup_service() { return {std::string(built_in_geo_host), relay_lookup_timeout}; }

GeoService upstream_lookup_service() { return {std::string(built_in_geo_host), upstream_lookup_timeout}; }

asio::awaitable<ExitLookup> lookup_through_relay(runtime::BlockingPool& pool, std::uint16_t relay_port,
                                                 GeoService service) {
  // The relay is reached on the loopback address at its port, with no proxy login.
  const detail::ProxyGet request{service_url(service, exit_lookup_path),
                                 fmt::format(relay_proxy_template, relay_port), std::nullopt,
                                 service.timeout};
  co_return relay_answer(co_await pool.run([&request] { return detail::http_get(request); }));
}

asio::awaitable<std::optional<std::string>> exit_ip_through_upstream(runtime::BlockingPool& pool,
                                                                     creds::CredsResponse creds,
                                                                     std::string session_id,
                                                                     GeoService service) {
  // The upstream proxy's host and port come from the credentials. Its user name is built from the
  // credential user, default country, default geo and the session id, and its password is passed
  // as given.
  const detail::ProxyGet request{
      service_url(service, exit_ip_path),
      fmt::format(upstream_proxy_template, creds.host, creds.port),
      detail::ProxyLogin{
          session::upstream_user_name(creds.username, creds.default_country, creds.default_geo, session_id),
          creds.password},
      service.timeout,
  };
  co_return upstream_answer(co_await pool.run([&request] { return detail::http_get(request); }));
}

}  // namespace tarnwick::exitcheck
