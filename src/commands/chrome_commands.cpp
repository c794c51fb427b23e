// Chrome commands: launch_chrome, chrome_detected, clear_browsing_data.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chrome/launcher.hpp"
#include "chrome/locator.hpp"
#include "chrome/profile_cleaner.hpp"
#include "commands/handlers.hpp"

namespace tarnwick::commands {
namespace {

chrome::ProxyRoute route_of(settings::ProxyMode mode) {
  return mode == settings::ProxyMode::fixed ? chrome::ProxyRoute::Fixed : chrome::ProxyRoute::Pac;
}

// The settings of one launch, copied under the core lock; none while no relay runs.
asio::awaitable<std::optional<chrome::LaunchSettings>> launch_settings(app::AppState& state) {
  auto core = co_await state.core_lock.lock();
  if (!state.core.relay) co_return std::nullopt;
  const settings::AppConfig& config = state.core.config;
  co_return chrome::LaunchSettings{
      .relay_port = state.core.relay->port,
      .route = route_of(config.proxy_mode),
      .incognito = config.incognito,
      .user_agent = config.user_agent,
      .custom_chrome_path = config.custom_chrome_path,
  };
}

}  // namespace

// Chrome is located and started without the core lock, so a slow start blocks no other command.
asio::awaitable<Outcome> launch_chrome(app::AppState& state, json::View /*args*/) {
  const auto settings = co_await launch_settings(state);
  if (!settings) co_return Outcome::reject(chrome::relay_not_running_text);
  if (auto refusal = chrome::launch_chrome(*settings, chrome::profile_dir(state.data_dir))) {
    co_return Outcome::reject(*refusal);
  }
  co_return Outcome::null();
}

asio::awaitable<Outcome> chrome_detected(app::AppState& state, json::View /*args*/) {
  auto core = co_await state.core_lock.lock();
  const bool found = chrome::locate_chrome(state.core.config.custom_chrome_path).has_value();
  co_return Outcome::answer(found ? "true" : "false");
}

asio::awaitable<Outcome> clear_browsing_data(app::AppState& state, json::View /*args*/) {
  auto cleared = chrome::clear_profile(chrome::profile_dir(state.data_dir));
  if (const auto* error = std::get_if<chrome::ClearError>(&cleared))
    co_return Outcome::reject(error->message);
  co_return Outcome::answer(std::to_string(std::get<std::vector<std::string_view>>(cleared).size()));
}

}  // namespace tarnwick::commands
