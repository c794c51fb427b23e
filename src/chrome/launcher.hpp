#pragma once
// Starting the isolated Chrome on its own profile, pointed at the running relay.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::chrome {

/// Rejection of a launch while no relay runs.
inline constexpr std::string_view relay_not_running_text = "Start the relay before launching Chrome.";

/// Rejection of a launch when no Chrome is found.
inline constexpr std::string_view chrome_not_found_text =
    "Chrome wasn't found. Set a custom path in Settings.";

/// How Chrome is pointed at the relay: as its fixed proxy server or through the relay's PAC script.
enum class ProxyRoute { Fixed, Pac };

/// What a launch needs, copied from the settings and the running relay.
struct LaunchSettings {
  std::uint16_t relay_port = 0;
  ProxyRoute route = ProxyRoute::Pac;
  bool incognito = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> custom_chrome_path;
};

/// Chrome's arguments for a launch on `profile_dir`, in the order Chrome receives them.
std::vector<std::string> chrome_arguments(const LaunchSettings& settings,
                                          const std::filesystem::path& profile_dir);

/// Locates Chrome and starts it on `profile_dir` without waiting for it; the rejection text when
/// Chrome is not found or cannot be started.
std::optional<std::string> launch_chrome(const LaunchSettings& settings,
                                         const std::filesystem::path& profile_dir);

/// The same launch, looking for Chrome in `locations` instead of the system's standard ones.
std::optional<std::string> launch_chrome(const LaunchSettings& settings,
                                         const std::filesystem::path& profile_dir,
                                         std::span<const std::filesystem::path> locations);

}  // namespace tarnwick::chrome
