#pragma once
// Decoders of the texts the credential source reads from outside: the broker's answers and the
// developer credentials file. Pure functions of the text, so they can be fuzzed on their own.

#include <optional>
#include <string>
#include <string_view>

#include "creds/records.hpp"
#include "json/decode.hpp"

namespace tarnwick::creds {

/// The body of a successful health answer.
struct HealthResponse {
  bool configured = false;
  std::optional<std::string> detail;
};

/// The content of the developer credentials file: the gate login and the credentials it unlocks.
struct DevFile {
  std::string gate_username;
  std::string gate_password;
  CredsResponse creds;
};

/// Reads a `CredsResponse`: the six keys in any order, or an array of the six values.
json::Status decode(json::View value, CredsResponse& out);
/// Reads a `HealthResponse`: `configured`, then `detail` (optional, null counts as absent).
json::Status decode(json::View value, HealthResponse& out);
/// Reads a `DevFile`: the eight keys in any order, or an array of the eight values.
json::Status decode(json::View value, DevFile& out);

/// The body of a 200 sign-in answer as credentials.
json::Result<CredsResponse> decode_creds_response(std::string_view text);
/// The body of a 200 health answer.
json::Result<HealthResponse> decode_health_response(std::string_view text);
/// The developer credentials file's text.
json::Result<DevFile> decode_dev_file(std::string_view text);

/// The health answer, with the broker's stock sentence when it sent no detail.
ServiceHealth to_service_health(HealthResponse response);

}  // namespace tarnwick::creds
