/*
 * Maps command names to handler functions through one fixed table and runs each matched call as
 * its own spawned task. `dispatch` looks up the name, spawns `run_command` on the shell's executor
 * and returns. `run_command` awaits `run_body`, which fetches the shell's AppState and parses the
 * call's argument text before it calls the handler. It then passes the Outcome's flag and JSON to
 * the call's `respond`. A missing state or unparsable arguments become rejections built from the
 * shell's own templates, so no handler ever sees them.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/document.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::commands {
namespace {

// The shell's own texts for a call that never reaches a command's body.
constexpr std::string_view bad_args_template = "invalid args for command `{}`: {}";
constexpr std::string_view no_state_template = "state not managed for command `{}`";

// `find_command` scans this table in order, so if a name were repeated only its first entry could
// ever be reached.
constexpr std::array<Command, 37> commands = {{
    {"bootstrap", bootstrap},
    {"gate_login", gate_login},
    {"gate_sign_out", gate_sign_out},
    {"check_service", check_service},
    {"relay_start", relay_start},
    {"relay_stop", relay_stop},
    {"relay_status", relay_status},
    {"relay_exit_info", relay_exit_info},
    {"launch_chrome", launch_chrome},
    {"chrome_detected", chrome_detected},
    {"session_state", session_state},
    {"session_set_mode", session_set_mode},
    {"session_set_duration", session_set_duration},
    {"session_new_identity", session_new_identity},
    {"session_set_geo", session_set_geo},
    {"get_rules", get_rules},
    {"set_rules", set_rules},
    {"set_default_target", set_default_target},
    {"set_proxy_mode", set_proxy_mode},
    {"quick_rule", quick_rule},
    {"save_preset", save_preset},
    {"load_preset", load_preset},
    {"delete_preset", delete_preset},
    {"traffic_snapshot", traffic_snapshot},
    {"traffic_clear", traffic_clear},
    {"bandwidth_state", bandwidth_state},
    {"set_bandwidth_limits", set_bandwidth_limits},
    {"lean_state", lean_state},
    {"set_lean_mode", set_lean_mode},
    {"set_user_agent", set_user_agent},
    {"ua_settings", ua_settings},
    {"set_ua_rewrite", set_ua_rewrite},
    {"privacy_settings", privacy_settings},
    {"set_incognito", set_incognito},
    {"set_clear_on_exit", set_clear_on_exit},
    {"clear_browsing_data", clear_browsing_data},
    {"leak_check", leak_check},
}};

asio::awaitable<Outcome> run_body(shell::Shell& shell, Handler handler, const shell::Call& call) {
  auto state = shell.state<app::AppState>();
  if (!state) co_return Outcome::reject(fmt::format(no_state_template, call.name));
  // The parsed Document lives in this coroutine frame until the awaited handler finishes, so the
  // View passed to the handler stays valid for its whole run.
  auto args = json::Document::parse(call.args);
  if (!args) co_return Outcome::reject(fmt::format(bad_args_template, call.name, args.error().message));
  co_return co_await handler(*state, args->root());
}

asio::awaitable<void> run_command(shell::Shell& shell, Handler handler, shell::Call call) {
  Outcome outcome = co_await run_body(shell, handler, call);
  call.respond(outcome.ok, std::move(outcome.json));
}

}  // namespace

std::span<const Command> command_table() { return commands; }

Handler find_command(std::string_view name) {
  for (const Command& command : commands) {
    if (command.name == name) return command.handler;
  }
  return nullptr;
}

bool dispatch(shell::Shell& shell, shell::Call call) {
  Handler handler = find_command(call.name);
  if (handler == nullptr) return false;
  // The name is copied first because the call is moved into `run_command` in the same argument
  // list, and the order in which arguments are evaluated is unspecified.
  std::string name = call.name;
  runtime::spawn(shell.executor(), run_command(shell, handler, std::move(call)), std::move(name));
  return true;
}

}  // namespace tarnwick::commands
