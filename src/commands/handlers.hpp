/*
 * Declares every command body as a free coroutine with one shared signature, so the dispatcher's
 * table can hold them as plain function pointers of type Handler. Each body takes the application
 * state and a view of the call's argument object, and yields an Outcome: an answer or a rejection
 * as compact JSON. A body that ignores its arguments still takes the view, so that it fits the
 * table.
 */
#pragma once
// Every command of the table. Each reads its arguments from `args` in the table's order (a
// missing or ill-typed one rejects the call before the body runs), runs its body and answers.

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "commands/outcome.hpp"
#include "json/document.hpp"

namespace tarnwick::commands {

/// The signature of every command body; `args` is the call's argument object.
using Handler = asio::awaitable<Outcome> (*)(app::AppState& state, json::View args);

// Sign-in
asio::awaitable<Outcome> bootstrap(app::AppState& state, json::View args);
asio::awaitable<Outcome> gate_login(app::AppState& state, json::View args);
asio::awaitable<Outcome> gate_sign_out(app::AppState& state, json::View args);
asio::awaitable<Outcome> check_service(app::AppState& state, json::View args);
// Relay
asio::awaitable<Outcome> relay_start(app::AppState& state, json::View args);
asio::awaitable<Outcome> relay_stop(app::AppState& state, json::View args);
asio::awaitable<Outcome> relay_status(app::AppState& state, json::View args);
// Copies the relay port under the core lock, then runs the lookup through the relay without
// holding it. It rejects when no relay runs or the lookup fails.
asio::awaitable<Outcome> relay_exit_info(app::AppState& state, json::View args);
// Chrome
asio::awaitable<Outcome> launch_chrome(app::AppState& state, json::View args);
// Reads the custom path under the core lock and answers true or false, depending on whether
// `locate_chrome` finds a file.
asio::awaitable<Outcome> chrome_detected(app::AppState& state, json::View args);
// Answers the count of profile entries removed, or rejects while a Chrome holds the profile. It
// takes no core lock.
asio::awaitable<Outcome> clear_browsing_data(app::AppState& state, json::View args);
// Session
asio::awaitable<Outcome> session_state(app::AppState& state, json::View args);
asio::awaitable<Outcome> session_set_mode(app::AppState& state, json::View args);
asio::awaitable<Outcome> session_set_duration(app::AppState& state, json::View args);
asio::awaitable<Outcome> session_new_identity(app::AppState& state, json::View args);
asio::awaitable<Outcome> session_set_geo(app::AppState& state, json::View args);
// Rules and presets
asio::awaitable<Outcome> get_rules(app::AppState& state, json::View args);
// Replaces the whole rule list; the answer asks for a relaunch only in PAC mode.
asio::awaitable<Outcome> set_rules(app::AppState& state, json::View args);
asio::awaitable<Outcome> set_default_target(app::AppState& state, json::View args);
// Always answers with `needsRelaunch` true, whatever mode is chosen.
asio::awaitable<Outcome> set_proxy_mode(app::AppState& state, json::View args);
asio::awaitable<Outcome> quick_rule(app::AppState& state, json::View args);
asio::awaitable<Outcome> save_preset(app::AppState& state, json::View args);
asio::awaitable<Outcome> load_preset(app::AppState& state, json::View args);
asio::awaitable<Outcome> delete_preset(app::AppState& state, json::View args);
// Traffic and bandwidth
asio::awaitable<Outcome> traffic_snapshot(app::AppState& state, json::View args);
asio::awaitable<Outcome> traffic_clear(app::AppState& state, json::View args);
asio::awaitable<Outcome> bandwidth_state(app::AppState& state, json::View args);
asio::awaitable<Outcome> set_bandwidth_limits(app::AppState& state, json::View args);
// Lean mode, user agent, privacy
asio::awaitable<Outcome> lean_state(app::AppState& state, json::View args);
// Stores the live lean flag before the setting is saved, then answers with the current saved-bytes
// count.
asio::awaitable<Outcome> set_lean_mode(app::AppState& state, json::View args);
asio::awaitable<Outcome> set_user_agent(app::AppState& state, json::View args);
asio::awaitable<Outcome> ua_settings(app::AppState& state, json::View args);
asio::awaitable<Outcome> set_ua_rewrite(app::AppState& state, json::View args);
asio::awaitable<Outcome> privacy_settings(app::AppState& state, json::View args);
asio::awaitable<Outcome> set_incognito(app::AppState& state, json::View args);
// Stores the live clear-on-exit flag before the setting is saved.
asio::awaitable<Outcome> set_clear_on_exit(app::AppState& state, json::View args);
// Exit checks
asio::awaitable<Outcome> leak_check(app::AppState& state, json::View args);

}  // namespace tarnwick::commands
