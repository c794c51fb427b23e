#pragma once
// Starting and stopping the relay for the signed-in user, shared by the relay commands, the
// tray's toggle and sign-out, and the status the front end sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "pac/pac.hpp"
#include "result/result.hpp"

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
using StartOutcome = result::Result<RelayStatus, std::string>;

/// Starts the relay unless one runs (then its status is the answer), for the signed-in user.
/// One start or stop runs at a time: `relay_switch` is held throughout, the core lock only for
/// the short steps, never around the bind or the PAC rebuild.
asio::awaitable<StartOutcome> start_relay(AppState& state);

/// Stops the running relay, if any, then saves the month's byte count. Returns once the accept
/// loop has ended; the stopped run's connections may still be closing (`join_runs` waits for
/// them).
asio::awaitable<void> stop_relay(AppState& state);

/// Waits until every run recorded so far has ended, each of its connection tasks included,
/// whether it still runs or a stop (a command, the tray, sign-out) has already taken it out.
asio::awaitable<void> join_runs(AppState& state);

/// What the served PAC text is built from: the running relay's port (none: no relay runs) and
/// the rules with the default target.
struct PacInputs {
  std::optional<std::uint16_t> port;
  pac::RuleSnapshot rules;

  bool operator==(const PacInputs&) const = default;
};

/// The running relay's port and the rules, copied in one hold of the core lock.
asio::awaitable<PacInputs> pac_inputs(AppState& state);

/// Rebuilds the PAC text for the running relay until, after a swap, the port and rules are still
/// those it was built from; `built`: what the text was last built from, when the caller knows.
/// Overlapping rebuilds may swap their scripts in any order, and a change may land while a start
/// has built its script but not yet recorded its relay; each caller checking after its own swap
/// makes the last script swapped in the one for the rules as they are once all changes are done.
/// Without a running relay the text is left alone: the next start builds it. The caller holds
/// no lock.
asio::awaitable<void> settle_pac(AppState& state, PacInputs built = {});

/// Writes config.json from the settings in memory; the caller holds the core lock.
std::error_code save_config(const AppState& state);

}  // namespace tarnwick::app
