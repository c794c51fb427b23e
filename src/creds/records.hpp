#pragma once
// The records that cross the credential source: logins, upstream credentials, health and errors.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "result/result.hpp"

namespace tarnwick::creds {

/// The environment variable that picks the credential source at start-up.
inline constexpr std::string_view cred_source_variable = "TARNWICK_CRED_SOURCE";
/// Its one value that selects the developer credentials file; anything else means the broker.
inline constexpr std::string_view embedded_choice = "embedded";

/// The broker login handed to `login`; read while the operation runs, never kept.
struct LoginRecord {
  std::string username;
  std::string password;
};

/// The upstream proxy credentials; held in memory only, never logged, never shown.
struct CredsResponse {
  std::string username;
  std::string password;
  std::string host;
  std::uint16_t port = 0;
  std::string default_country;
  std::string default_geo;

  friend bool operator==(const CredsResponse&, const CredsResponse&) = default;
};

/// The front end's view of the credentials, without user name or password.
struct Creds {
  std::string host;
  std::uint16_t port = 0;
  std::string country;
  std::string geo;

  /// {"host":…,"port":…,"country":…,"geo":…}, compact.
  [[nodiscard]] std::string to_json() const;
};

/// The view of `response` that may reach the front end.
Creds to_creds(const CredsResponse& response);

/// The answer of `health`.
struct ServiceHealth {
  bool configured = false;
  std::string detail;

  /// {"configured":…,"detail":…}, compact.
  [[nodiscard]] std::string to_json() const;
};

/// The variants of `CredError`, in their declared order.
enum class CredErrorKind : std::uint8_t {
  BadRequest,
  Unauthorized,
  RateLimited,
  Unconfigured,
  Network,
  Other,
};

/// The failure of `login` or `health`; `text` is carried by `Other` only.
struct CredError {
  CredErrorKind kind = CredErrorKind::Other;
  std::string text;

  /// An `Other` failure with its text.
  static CredError other(std::string text) { return {CredErrorKind::Other, std::move(text)}; }
  friend bool operator==(const CredError&, const CredError&) = default;
};

/// The failure as the front end receives it: a fixed kind word and a message.
struct GateError {
  std::string kind;
  std::string message;

  /// {"kind":…,"message":…}, compact: the rejection value of the sign-in commands.
  [[nodiscard]] std::string to_json() const;
};

/// The `GateError` of a failure, which is consumed.
GateError to_gate_error(CredError error);

/// A value or the failure that prevented it.
template <class T>
using CredResult = result::Result<T, CredError>;

}  // namespace tarnwick::creds
