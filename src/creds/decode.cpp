/*
 * Reads the broker's sign-in and health bodies and the developer credentials file into records,
 * with json::read_record matching each JSON key to a field as required or defaulted. The decode
 * overloads state the fields; the decode_* functions apply json::read to a whole text for one
 * record type. to_service_health then fills in a fixed sentence when the broker sent no detail.
 */
#include "creds/decode.hpp"

#include <utility>

namespace tarnwick::creds {
namespace {

// Stock sentences used only when a health answer carries no detail.
constexpr std::string_view configured_detail = "Service is up and configured.";
constexpr std::string_view unconfigured_detail = "Service is up but not configured.";

}  // namespace

// Keys are camelCase while fields are snake_case, e.g. "defaultGeo" fills default_geo.
json::Status decode(json::View value, CredsResponse& out) {
  return json::read_record(value, "struct CredsResponse",
                           json::required("username", out.username),
                           json::required("password", out.password),
                           json::required("host", out.host),
                           json::required("port", out.port),
                           json::required("defaultCountry", out.default_country),
                           json::required("defaultGeo", out.default_geo));
}

json::Status decode(json::View value, HealthResponse& out) {
  // `configured` must be present; a missing `detail` leaves the optional empty.
  return json::read_record(value, "struct HealthResponse",
                           json::required("configured", out.configured),
                           json::defaulted("detail", out.detail));
}

// The credential keys sit at the top level beside the gate login and fill the nested `creds`
// record.
json::Status decode(json::View value, DevFile& out) {
  return json::read_record(value, "struct DevFile",
                           json::required("gateUsername", out.gate_username),
                           json::required("gatePassword", out.gate_password),
                           json::required("username", out.creds.username),
                           json::required("password", out.creds.password),
                           json::required("host", out.creds.host),
                           json::required("port", out.creds.port),
                           json::required("defaultCountry", out.creds.default_country),
                           json::required("defaultGeo", out.creds.default_geo));
}

json::Result<CredsResponse> decode_creds_response(std::string_view text) {
  return json::read<CredsResponse>(text);
}

json::Result<HealthResponse> decode_health_response(std::string_view text) {
  return json::read<HealthResponse>(text);
}

json::Result<DevFile> decode_dev_file(std::string_view text) { return json::read<DevFile>(text); }

ServiceHealth to_service_health(HealthResponse response) {
  // A sent detail is kept as is, even an empty string; only its absence brings the stock sentence.
  if (response.detail) return {response.configured, std::move(*response.detail)};
  // E.g. {"configured":false} gives "Service is up but not configured."
  return {response.configured,
          std::string(response.configured ? configured_detail : unconfigured_detail)};
}

}  // namespace tarnwick::creds
