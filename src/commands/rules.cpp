// Rules and presets commands: get_rules, set_rules, set_default_target, set_proxy_mode,
// quick_rule, save_preset, load_preset, delete_preset.
//
// Every change takes the core lock in separate short holds (change and answer, save, copying the
// relay's port with the rules) and builds the PAC text with none held, so a slow save or build
// never keeps other commands waiting and no second lock is ever taken under the core lock.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/relay_control.hpp"
#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "json/write.hpp"
#include "logging/log.hpp"
#include "settings/json_forms.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

constexpr std::string_view commands_target = "tarnwick::commands";
constexpr std::string_view no_domain_text = "No domain given.";
constexpr std::string_view empty_preset_name_text = "Preset name can't be empty.";
constexpr std::string_view no_preset_template = "No preset named {}";
// The id is an r followed by a decimal count, so a count of 42 gives r42.
constexpr std::string_view quick_rule_id_template = "r{}";

/// When an answer asks the front end to relaunch Chrome, which keeps the script it fetched.
enum class Relaunch : std::uint8_t { never, in_pac_mode, always };

/// The text a change refuses with; none when it was applied.
using Refusal = std::optional<std::string>;

// Reads the settings after the change has been applied, so the `in_pac_mode` choice sees the mode
// as this change left it.
bool needs_relaunch(Relaunch relaunch, const settings::AppConfig& config) {
  switch (relaunch) {
    case Relaunch::never:
      return false;
    case Relaunch::in_pac_mode:
      return config.proxy_mode == settings::ProxyMode::pac;
    case Relaunch::always:
      return true;
  }
  return false;
}

// Writes mode, defaultTarget, rules, presets and needsRelaunch in that key order, since
// ordered_json keeps insertion order. Presets appear by name only, without their rules.
std::string rules_state(const settings::AppConfig& config, bool relaunch) {
  nlohmann::ordered_json presets = nlohmann::ordered_json::array();
  for (const auto& preset : config.pac_presets) presets.push_back(preset.name);
  nlohmann::ordered_json out;
  out["mode"] = settings::to_string(config.proxy_mode);
  out["defaultTarget"] = settings::to_string(config.pac_default);
  out["rules"] = settings::encode_list(config.rules);
  out["presets"] = std::move(presets);
  out["needsRelaunch"] = relaunch;
  return json::compact(out);
}

// Takes its own short hold of the core lock. A failed save is only logged as a warning, and the
// command still answers with the change applied in memory.
asio::awaitable<void> save_logged(app::AppState& state) {
  auto core = co_await state.core_lock.lock();
  if (auto error = app::save_config(state)) {
    logging::log(logging::Level::Warn, commands_target, {}, "failed to persist config: {}", error);
  }
}

// The save completes before `settle_pac` starts, and both run after the change's lock hold has
// ended.
asio::awaitable<void> persist_and_apply(app::AppState& state) {
  co_await save_logged(state);
  co_await app::settle_pac(state);
}

/// Runs `change` on the settings under the core lock and answers the rules as they are then.
/// `change` gives a refusal when it changed nothing; then nothing is saved or rebuilt.
template <class Change>
asio::awaitable<Outcome> change_rules(app::AppState& state, Relaunch relaunch, Change change) {
  // The answer is built inside the hold and kept, so it shows the settings exactly as this change
  // left them, even if another command changes them before the save.
  std::string answer;
  {
    auto core = co_await state.core_lock.lock();
    settings::AppConfig& config = state.core.config;
    // Returning here releases the lock; a refused change skips both the save and the PAC rebuild.
    if (Refusal refusal = change(config)) co_return Outcome::reject(*refusal);
    answer = rules_state(config, needs_relaunch(relaunch, config));
  }
  // Runs after the block has released the lock, so `save_logged` can take the core lock again
  // without waiting on this hold.
  co_await persist_and_apply(state);
  co_return Outcome::answer(std::move(answer));
}

// Nanoseconds since 1970 keep ids of rules added one after another apart.
std::string new_rule_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock reading before 1970 gives a negative count. `max` clamps it to 0, which gives the id
  // r0.
  return fmt::format(quick_rule_id_template, std::max<std::int64_t>(nanoseconds, 0));
}

void route_domain(std::vector<settings::Rule>& rules, const std::string& domain,
                  settings::RuleTarget target) {
  // Matches the pattern byte for byte against the trimmed, lower-cased domain. A stored rule that
  // differs only in case is not found, so a second rule is added.
  auto same = std::ranges::find(rules, domain, &settings::Rule::pattern);
  if (same == rules.end()) {
    rules.push_back({new_rule_id(), domain, target, true});
    return;
  }
  // An existing rule keeps its id and its place in the list; it takes the new target and is
  // enabled again if it was off.
  same->target = target;
  same->enabled = true;
}

// Saving under an existing name overwrites that preset in place and keeps its position; a new name
// is appended at the end.
void store_preset(std::vector<settings::Preset>& presets, settings::Preset preset) {
  auto same = std::ranges::find(presets, preset.name, &settings::Preset::name);
  if (same == presets.end()) {
    presets.push_back(std::move(preset));
  } else {
    *same = std::move(preset);
  }
}

}  // namespace

asio::awaitable<Outcome> get_rules(app::AppState& state, json::View /*args*/) {
  auto core = co_await state.core_lock.lock();
  co_return Outcome::answer(rules_state(state.core.config, false));
}

asio::awaitable<Outcome> set_rules(app::AppState& state, json::View args) {
  ArgReader in("set_rules", args);
  // The whole list is decoded before anything changes, so one bad rule rejects the call and leaves
  // the settings untouched.
  auto rules = in.get<std::vector<settings::Rule>>("rules");
  if (!in.ok()) co_return in.rejection();
  co_return co_await change_rules(state, Relaunch::in_pac_mode, [&rules](settings::AppConfig& config) {
    config.rules = std::move(rules);
    return Refusal{};
  });
}

asio::awaitable<Outcome> set_default_target(app::AppState& state, json::View args) {
  ArgReader in("set_default_target", args);
  const auto target = in.get<settings::RuleTarget>("target");
  if (!in.ok()) co_return in.rejection();
  co_return co_await change_rules(state, Relaunch::in_pac_mode, [target](settings::AppConfig& config) {
    config.pac_default = target;
    return Refusal{};
  });
}

asio::awaitable<Outcome> set_proxy_mode(app::AppState& state, json::View args) {
  ArgReader in("set_proxy_mode", args);
  const auto mode = in.get<settings::ProxyMode>("mode");
  if (!in.ok()) co_return in.rejection();
  co_return co_await change_rules(state, Relaunch::always, [mode](settings::AppConfig& config) {
    config.proxy_mode = mode;
    return Refusal{};
  });
}

asio::awaitable<Outcome> quick_rule(app::AppState& state, json::View args) {
  ArgReader in("quick_rule", args);
  const auto raw_domain = in.get<std::string>("domain");
  const auto target = in.get<settings::RuleTarget>("target");
  if (!in.ok()) co_return in.rejection();
  // Trims Unicode whitespace first, then lowers ASCII letters, so "  Example.COM " becomes
  // "example.com".
  const std::string domain = text::ascii_lower(text::trim_unicode(raw_domain));
  // Checked after trimming, so a domain made only of spaces is refused before the core lock is
  // taken.
  if (domain.empty()) co_return Outcome::reject(no_domain_text);
  co_return co_await change_rules(state, Relaunch::in_pac_mode,
                                  [&domain, target](settings::AppConfig& config) {
                                    route_domain(config.rules, domain, target);
                                    return Refusal{};
                                  });
}

asio::awaitable<Outcome> save_preset(app::AppState& state, json::View args) {
  ArgReader in("save_preset", args);
  const auto raw_name = in.get<std::string>("name");
  if (!in.ok()) co_return in.rejection();
  // Only trimmed, with no change of case, so names that differ in case are kept as separate
  // presets.
  const std::string name(text::trim_unicode(raw_name));
  if (name.empty()) co_return Outcome::reject(empty_preset_name_text);
  co_return co_await change_rules(state, Relaunch::never, [&name](settings::AppConfig& config) {
    // The preset copies the current rules and default target; the proxy mode is not part of it.
    store_preset(config.pac_presets, {name, config.rules, config.pac_default});
    return Refusal{};
  });
}

asio::awaitable<Outcome> load_preset(app::AppState& state, json::View args) {
  ArgReader in("load_preset", args);
  // The name is looked up exactly as given, with no trimming.
  const auto name = in.get<std::string>("name");
  if (!in.ok()) co_return in.rejection();
  co_return co_await change_rules(state, Relaunch::in_pac_mode, [&name](settings::AppConfig& config) {
    auto preset = std::ranges::find(config.pac_presets, name, &settings::Preset::name);
    // This is the only refusal in this file's changes; nothing is saved or rebuilt, and the
    // rejection names the preset.
    if (preset == config.pac_presets.end()) return Refusal{fmt::format(no_preset_template, name)};
    config.rules = preset->rules;
    config.pac_default = preset->default_target;
    return Refusal{};
  });
}

asio::awaitable<Outcome> delete_preset(app::AppState& state, json::View args) {
  ArgReader in("delete_preset", args);
  const auto name = in.get<std::string>("name");
  if (!in.ok()) co_return in.rejection();
  co_return co_await change_rules(state, Relaunch::never, [&name](settings::AppConfig& config) {
    // Removes every preset with this name. An unknown name removes nothing, yet the call still
    // answers, saves and rebuilds.
    std::erase_if(config.pac_presets,
                  [&name](const settings::Preset& preset) { return preset.name == name; });
    return Refusal{};
  });
}

}  // namespace tarnwick::commands
