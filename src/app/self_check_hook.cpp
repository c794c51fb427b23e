#include "app/self_check_hook.hpp"

namespace tarnwick::app {

// Filled by the exit-check module when it lands (the call into exitcheck); until then the first
// start only sets the run's self-check flag.
void start_session_self_check(AppState& /*state*/, creds::CredsResponse /*credentials*/) {}

}  // namespace tarnwick::app
