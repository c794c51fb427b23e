#pragma once
// The relay start in its two halves: up to the PAC build for the bound port, and from the
// recording of the running relay on. A test can hold a start between them, where a change of
// the rules finds no relay yet and so builds no script of its own.

#include <type_traits>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/relay_control.hpp"

namespace tarnwick::app::detail {

/// A relay that a start has bound but not yet recorded, and what its PAC text was built from.
struct BoundRelay {
  relay::RelayHandle handle;
  PacInputs built;
};

/// The first half: the sign-in check, the per-run count, the bind, the last port, the PAC text,
/// `relay_port` and the self-check. Either the start's answer already (a relay runs, nobody is
/// signed in, the bind failed) or the bound relay. The caller holds `relay_switch`.
asio::awaitable<std::variant<StartOutcome, BoundRelay>> bind_relay(AppState& state);

/// The second half: keeps the run for the exit to wait for, records the relay in the core state,
/// then rebuilds the PAC text until the rules it was built from are the current ones. The caller
/// holds `relay_switch`.
asio::awaitable<RelayStatus> record_relay(AppState& state, BoundRelay bound);

/// No pause between the halves: the program's start.
struct NoPause {};

/// The whole start; `between` (a test's hook) is awaited between the two halves.
template <class Pause = NoPause>
asio::awaitable<StartOutcome> start_relay(AppState& state, Pause between = {}) {
  auto one_at_a_time = co_await state.relay_switch.lock();
  auto first = co_await bind_relay(state);
  if (auto* answer = std::get_if<StartOutcome>(&first)) co_return std::move(*answer);
  if constexpr (!std::is_same_v<Pause, NoPause>) co_await between();
  BoundRelay bound = std::get<BoundRelay>(std::move(first));
  RelayStatus status = co_await record_relay(state, std::move(bound));
  co_return status;
}

}  // namespace tarnwick::app::detail
