/*
 * Builds the front-end JSON of credential records, maps each credential failure to a fixed kind
 * word and message, and picks the process's credential source. Errors go through a table indexed
 * by the enum value, so its order must follow CredErrorKind's declaration order. The source choice
 * is read from the environment once per call.
 */
#include "creds/creds.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "creds/embedded.hpp"
#include "creds/remote.hpp"
#include "json/write.hpp"

namespace tarnwick::creds {
namespace {

// One row per CredErrorKind: the kind word sent to the front end and its message.
struct GateText {
  std::string_view kind;
  std::string_view message;
};

// Indexed by CredErrorKind; the message of Other is a template around its text.
constexpr std::array<GateText, 6> gate_texts{{
    {"bad_request", "malformed request body"},
    {"unauthorized", "wrong gate credentials"},
    {"rate_limited", "rate limited"},
    {"unconfigured", "broker not configured"},
    {"network", "cannot reach the credential service"},
    {"unknown", "unexpected: {}"},
}};

}  // namespace

std::string Creds::to_json() const {
  // Username and password never reach this JSON, because Creds has no such fields.
  return json::compact({{"host", host}, {"port", port}, {"country", country}, {"geo", geo}});
}

Creds to_creds(const CredsResponse& response) {
  // Copies only the host, port and default location, dropping the upstream login.
  return {response.host, response.port, response.default_country, response.default_geo};
}

std::string ServiceHealth::to_json() const {
  return json::compact({{"configured", configured}, {"detail", detail}});
}

std::string GateError::to_json() const {
  return json::compact({{"kind", kind}, {"message", message}});
}

GateError to_gate_error(CredError error) {
  // at() throws on an index past the table's six rows; for Other, "unexpected: {}" with text
  // "timeout" gives "unexpected: timeout".
  const GateText& text = gate_texts.at(static_cast<std::size_t>(error.kind));
  if (error.kind == CredErrorKind::Other) {
    return {std::string(text.kind), fmt::format(fmt::runtime(text.message), std::move(error.text))};
  }
  return {std::string(text.kind), std::string(text.message)};
}

std::unique_ptr<CredSource> choose_cred_source(runtime::BlockingPool& pool) {
  // Equality with the ASCII word also settles that the value is valid text.
  const char* value = std::getenv(cred_source_variable.data());
  // Only the exact value selects the developer file; an unset variable or any other value, even
  // one with a trailing space, selects the broker client.
  if (value != nullptr && std::string_view(value) == embedded_choice) {
    return std::make_unique<EmbeddedSource>(built_in_dev_creds_path());
  }
  return std::make_unique<RemoteSource>(BrokerClient(default_broker_settings()), pool);
}

}  // namespace tarnwick::creds
