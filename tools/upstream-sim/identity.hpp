#pragma once
// Who a proxied request claims to be, and which simulated exit address that identity leaves from.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::upstream_sim {

/// The one upstream account the simulator accepts.
struct Account {
  std::string user;
  std::string password;
};

/// The user name and password carried by a Basic Proxy-Authorization value.
struct BasicCredentials {
  std::string user;
  std::string password;
};

/// An accepted upstream user name, account-country-geo-session, taken apart.
struct Identity {
  std::string user_name;
  std::string country;
  std::string geo;
  std::string session;
};

/// The session word that asks for a new exit on every connection.
inline constexpr std::string_view rotate_session = "rotate";

/// Decodes standard base64 with "=" padding; none for any other alphabet, length or padding.
std::optional<std::string> decode_base64(std::string_view text);

/// Reads "Basic <base64 of user:password>"; none for another scheme or an undecodable token.
std::optional<BasicCredentials> read_basic(std::string_view header_value);

/// Splits account-country-geo-session for the given account; none for any other shape.
std::optional<Identity> parse_user_name(std::string_view user_name, std::string_view account);

/// The identity of credentials that name the account with its password; none otherwise.
std::optional<Identity> authorize(const BasicCredentials& credentials, const Account& account);

/// Hands out simulated exit addresses from the documentation address ranges.
class ExitAssigner {
 public:
  /// With `same_exit` every identity gets one and the same address.
  explicit ExitAssigner(bool same_exit) : same_exit_(same_exit) {}

  /// A stable address per country, geo and session; a different one on every call for "rotate".
  std::string assign(const Identity& identity);

 private:
  bool same_exit_;
  std::atomic<std::uint64_t> rotations_{0};
};

}  // namespace tarnwick::upstream_sim
