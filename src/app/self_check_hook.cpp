#include "app/self_check_hook.hpp"

#include <utility>

#include "exitcheck/self_check.hpp"

namespace tarnwick::app {

// Nobody waits for the check: it logs its outcome and ends within the lookups' timeouts.
void start_session_self_check(AppState& state, creds::CredsResponse credentials) {
  (void)exitcheck::start_self_check(state.executor, *state.blocking, std::move(credentials));
}

}  // namespace tarnwick::app
