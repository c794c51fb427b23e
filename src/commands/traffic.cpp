// Traffic and bandwidth commands: traffic_snapshot, traffic_clear, bandwidth_state,
// set_bandwidth_limits. The meter and the tracker guard themselves; only the saved limits need
// the core lock, and it is never held while the tracker's mutex is.

#include <cstdint>

#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "commands/settings_change.hpp"

namespace tarnwick::commands {

asio::awaitable<Outcome> traffic_snapshot(app::AppState& state, json::View /*args*/) {
  co_return Outcome::answer(state.records->meter.snapshot().to_json());
}

asio::awaitable<Outcome> traffic_clear(app::AppState& state, json::View /*args*/) {
  state.records->meter.clear();
  co_return Outcome::null();
}

asio::awaitable<Outcome> bandwidth_state(app::AppState& state, json::View /*args*/) {
  co_return Outcome::answer(state.records->bandwidth->snapshot().to_json());
}

// The relay's gate sees the new limits before the settings are saved.
asio::awaitable<Outcome> set_bandwidth_limits(app::AppState& state, json::View args) {
  ArgReader in("set_bandwidth_limits", args);
  const auto session_mb = in.get<std::uint64_t>("sessionMb");
  const auto month_mb = in.get<std::uint64_t>("monthMb");
  if (!in.ok()) co_return in.rejection();
  state.records->bandwidth->set_limits(session_mb, month_mb);
  co_await change_and_save_quietly(state, [session_mb, month_mb](settings::AppConfig& config) {
    config.session_limit_mb = session_mb;
    config.month_limit_mb = month_mb;
  });
  co_return Outcome::answer(state.records->bandwidth->snapshot().to_json());
}

}  // namespace tarnwick::commands
