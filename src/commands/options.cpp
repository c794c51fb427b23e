// Lean mode, user-agent and privacy commands: lean_state, set_lean_mode, set_user_agent,
// ua_settings, set_ua_rewrite, privacy_settings, set_incognito, set_clear_on_exit.
//
// Settings that the running program reads without the core lock have live copies (the lean and
// clear-on-exit flags, LiveOptions); each command keeps its copy in step with the settings and
// touches the LiveOptions mutex only after it has released the core lock.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "commands/settings_change.hpp"
#include "json/write.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

std::string lean_state_json(bool enabled, std::uint64_t saved_bytes) {
  nlohmann::ordered_json out;
  out["enabled"] = enabled;
  out["savedBytes"] = saved_bytes;
  return json::compact(out);
}

constexpr std::string_view unsafe_agent_text =
    "The user agent can't contain line breaks or other control characters.";

// A blank agent means no override, so the setting never holds an empty or padded text.
std::optional<std::string> agent_override(std::string_view trimmed) {
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

asio::awaitable<Outcome> lean_state(app::AppState& state, json::View /*args*/) {
  co_return Outcome::answer(
      lean_state_json(state.records->lean.enabled.load(), state.records->lean.saved_bytes.load()));
}

asio::awaitable<Outcome> set_lean_mode(app::AppState& state, json::View args) {
  ArgReader in("set_lean_mode", args);
  const bool enabled = in.get<bool>("enabled");
  if (!in.ok()) co_return in.rejection();
  state.records->lean.enabled.store(enabled);
  co_await change_and_save_quietly(state,
                                   [enabled](settings::AppConfig& config) { config.lean_mode = enabled; });
  co_return Outcome::answer(lean_state_json(enabled, state.records->lean.saved_bytes.load()));
}

asio::awaitable<Outcome> set_user_agent(app::AppState& state, json::View args) {
  ArgReader in("set_user_agent", args);
  const auto agent = in.get<std::string>("agent");
  if (!in.ok()) co_return in.rejection();
  // The agent becomes a header line of the relayed requests: one that could end that line and
  // start another is refused, and the settings stay as they were.
  const std::string_view trimmed = text::trim_unicode(agent);
  if (text::has_control_or_line_break(trimmed)) co_return Outcome::reject(unsafe_agent_text);
  const std::optional<std::string> user_agent = agent_override(trimmed);
  co_await change_and_save_quietly(
      state, [&user_agent](settings::AppConfig& config) { config.user_agent = user_agent; });
  state.records->live.set_user_agent(user_agent);
  co_return Outcome::null();
}

asio::awaitable<Outcome> ua_settings(app::AppState& state, json::View /*args*/) {
  nlohmann::ordered_json out;
  {
    auto core = co_await state.core_lock.lock();
    const settings::AppConfig& config = state.core.config;
    out["userAgent"] = config.user_agent ? nlohmann::ordered_json(*config.user_agent) : nullptr;
    out["rewriteHttp"] = config.ua_rewrite_http;
  }
  co_return Outcome::answer(json::compact(out));
}

asio::awaitable<Outcome> set_ua_rewrite(app::AppState& state, json::View args) {
  ArgReader in("set_ua_rewrite", args);
  const bool enabled = in.get<bool>("enabled");
  if (!in.ok()) co_return in.rejection();
  co_await change_and_save_quietly(
      state, [enabled](settings::AppConfig& config) { config.ua_rewrite_http = enabled; });
  state.records->live.set_rewrite_http(enabled);
  co_return Outcome::null();
}

asio::awaitable<Outcome> privacy_settings(app::AppState& state, json::View /*args*/) {
  nlohmann::ordered_json out;
  {
    auto core = co_await state.core_lock.lock();
    out["incognito"] = state.core.config.incognito;
    out["clearOnExit"] = state.core.config.clear_data_on_exit;
  }
  co_return Outcome::answer(json::compact(out));
}

asio::awaitable<Outcome> set_incognito(app::AppState& state, json::View args) {
  ArgReader in("set_incognito", args);
  const bool enabled = in.get<bool>("enabled");
  if (!in.ok()) co_return in.rejection();
  co_await change_and_save_quietly(state,
                                   [enabled](settings::AppConfig& config) { config.incognito = enabled; });
  co_return Outcome::null();
}

asio::awaitable<Outcome> set_clear_on_exit(app::AppState& state, json::View args) {
  ArgReader in("set_clear_on_exit", args);
  const bool enabled = in.get<bool>("enabled");
  if (!in.ok()) co_return in.rejection();
  state.clear_on_exit->store(enabled);
  co_await change_and_save_quietly(
      state, [enabled](settings::AppConfig& config) { config.clear_data_on_exit = enabled; });
  co_return Outcome::null();
}

}  // namespace tarnwick::commands
