#pragma once
// Starting and stopping the relay for the signed-in user, shared by the relay commands, the
// tray's toggle and sign-out, and the status the front end sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"

namespace tarnwick::app {

/// The refusal of a start while nobody is signed in.
inline constexpr std::string_view sign_in_before_relay_text = "Sign in before starting the relay.";

/// Whether a relay runs and where.
struct RelayStatus {
  std::optional<std::uint16_t> port;  ///< none when no relay runs

  /// {"running":…,"port":…,"address":"http://127.0.0.1:<port>"}, nulls when none runs.
  [[nodiscard]] std::string to_json() const;
};

/// The status of the relay in `core`; the caller holds the core lock.
RelayStatus relay_status_of(const CoreState& core);

/// The status, or the refusal text of a start.
using StartOutcome = std::variant<RelayStatus, std::string>;

/// Starts the relay unless one runs (then its status is the answer), for the signed-in user.
/// One start or stop runs at a time: `relay_switch` is held throughout, the core lock only for
/// the short steps, never around the bind or the PAC rebuild.
asio::awaitable<StartOutcome> start_relay(AppState& state);

/// Stops the running relay, if any, then saves the month's byte count.
asio::awaitable<void> stop_relay(AppState& state);

/// Replaces the PAC text with the script for `port` and the current rules; takes the core lock
/// only to copy the rules, so the caller must not hold it.
asio::awaitable<void> rebuild_pac(AppState& state, std::uint16_t port);

/// Writes config.json from the settings in memory; the caller holds the core lock.
std::error_code save_config(const AppState& state);

}  // namespace tarnwick::app
