// Stand-ins for the command groups that are still being written, so that the table links.
// Each answers every call with "not built yet".
//
// Adding a group: create its file in this folder (the build picks it up), then delete its
// block below in the same commit; when the last block is gone, delete this file.

#include "commands/handlers.hpp"

namespace tarnwick::commands {
namespace {

constexpr std::string_view not_built_text = "not built yet";

asio::awaitable<Outcome> not_built() { co_return Outcome::reject(not_built_text); }

}  // namespace

// rules.cpp
asio::awaitable<Outcome> get_rules(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_rules(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_default_target(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> set_proxy_mode(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> quick_rule(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> save_preset(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> load_preset(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> delete_preset(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }

// traffic.cpp
asio::awaitable<Outcome> traffic_snapshot(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> traffic_clear(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> bandwidth_state(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> set_bandwidth_limits(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}

// options.cpp
asio::awaitable<Outcome> lean_state(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_lean_mode(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_user_agent(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> ua_settings(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_ua_rewrite(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> privacy_settings(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> set_incognito(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> set_clear_on_exit(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}

// chrome_commands.cpp
asio::awaitable<Outcome> launch_chrome(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }
asio::awaitable<Outcome> chrome_detected(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> clear_browsing_data(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}

// exit_commands.cpp
asio::awaitable<Outcome> relay_exit_info(app::AppState& /*state*/, json::View /*args*/) {
  return not_built();
}
asio::awaitable<Outcome> leak_check(app::AppState& /*state*/, json::View /*args*/) { return not_built(); }

}  // namespace tarnwick::commands
