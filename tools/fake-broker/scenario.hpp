#pragma once
// What the fake broker answers: one canned answer per endpoint and an optional account to check.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::fake_broker {

/// The answer of one endpoint and how it is delivered.
struct Answer {
  int status = 200;
  std::string body;
  /// Wait before anything of the answer is sent.
  std::chrono::milliseconds delay{0};
  /// Wait after the head and the first half of the body, before the rest.
  std::chrono::milliseconds stall{0};
  /// Hold every answer until this many requests of the endpoint have arrived.
  std::size_t gather = 0;
  /// An interim (1xx) head sent before the answer's own, such as 103 Early Hints; 0 for none.
  int interim = 0;
  std::string content_type = "application/json";
  /// A Location header's value; empty for none.
  std::string location{};
  /// Whether the head says how long the body is; without it the body ends where the
  /// connection is closed.
  bool announce_length = true;
};

/// The broker login that a sign-in must post when the account check is on.
struct Account {
  std::string username;
  std::string password;
};

/// Everything the fake broker is told at start.
struct Scenario {
  Answer creds;
  Answer health;
  std::optional<Account> account;
  /// The update manifest at /latest.json; every "{origin}" in its body is replaced by the
  /// broker's own "https://127.0.0.1:<port>", so that it can name the package below.
  Answer update;
  /// The answer at /package: 404 until a package file is given.
  Answer package;
};

/// The broker's behaviour when nothing is configured: it signs everybody in.
Scenario default_scenario();

/// Applies the members present in a scenario file's JSON text; throws std::runtime_error.
void apply_scenario_text(Scenario& scenario, std::string_view json_text);

}  // namespace tarnwick::fake_broker
