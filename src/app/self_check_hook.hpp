#pragma once
// Where a first relay start hands over to the session self-check of the exit checks.

#include "app/app_state.hpp"

namespace tarnwick::app {

/// Spawns the once-per-run session self-check with the credentials that the relay started with;
/// returns at once. The relay start calls it after its first successful bind of the run.
void start_session_self_check(AppState& state, creds::CredsResponse credentials);

}  // namespace tarnwick::app
