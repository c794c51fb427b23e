/*
 * Builds Chrome's command line for the relay and launches Chrome detached. chrome_arguments puts
 * the proxy switch first, then the absolute profile directory, the fixed switches, and the
 * optional incognito and user-agent switches. launch_chrome finds the executable from the custom
 * path and the platform's locations, makes the profile directory, and starts the process, giving
 * an error text on failure or nothing on success.
 */
#include "chrome/launcher.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "chrome/locator.hpp"
#include "platform/chrome_locations.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace tarnwick::chrome {
namespace {

constexpr std::string_view launch_failed_format = "Couldn't launch Chrome: {}";
constexpr std::string_view fixed_proxy_format = "--proxy-server=http://127.0.0.1:{}";
constexpr std::string_view pac_url_format = "--proxy-pac-url=http://127.0.0.1:{}/proxy.pac";
constexpr std::string_view user_data_dir_format = "--user-data-dir={}";
constexpr std::string_view user_agent_format = "--user-agent={}";
constexpr std::string_view incognito_switch = "--incognito";

// Keep WebRTC from revealing the machine's own addresses outside the proxy, and keep Chrome's
// first-run questions out of the way.
constexpr std::array<std::string_view, 4> fixed_switches = {
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--no-first-run",
    "--no-default-browser-check",
};

std::string proxy_argument(ProxyRoute route, std::uint16_t port) {
  if (route == ProxyRoute::Fixed) return fmt::format(fixed_proxy_format, port);
  return fmt::format(pac_url_format, port);
}

std::filesystem::path full_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // When absolute fails, the path is passed on as given.
  return ec ? path : absolute;
}

}  // namespace

std::vector<std::string> chrome_arguments(const LaunchSettings& settings,
                                          const std::filesystem::path& profile_dir) {
  std::vector<std::string> args;
  args.push_back(proxy_argument(settings.route, settings.relay_port));
  args.push_back(fmt::format(user_data_dir_format, full_path(profile_dir).string()));
  args.insert(args.end(), fixed_switches.begin(), fixed_switches.end());
  if (settings.incognito) args.emplace_back(incognito_switch);
  if (settings.user_agent) {
    // A user agent that trims to nothing adds no switch, so Chrome keeps its own.
    auto agent = text::trim_unicode(*settings.user_agent);
    if (!agent.empty()) args.push_back(fmt::format(user_agent_format, agent));
  }
  return args;
}

std::optional<std::string> launch_chrome(const LaunchSettings& settings,
                                         const std::filesystem::path& profile_dir) {
  return launch_chrome(settings, profile_dir, platform::chrome_locations());
}

std::optional<std::string> launch_chrome(const LaunchSettings& settings,
                                         const std::filesystem::path& profile_dir,
                                         std::span<const std::filesystem::path> locations) {
  // With no executable found, the not-found text is returned and nothing is started.
  auto chrome = locate_chrome(settings.custom_chrome_path, locations);
  if (!chrome) return std::string(chrome_not_found_text);
  std::error_code ignored;
  // Chrome makes the profile itself when we cannot, so a failure here does not stop the launch.
  std::filesystem::create_directories(profile_dir, ignored);
  if (auto ec = platform::start_detached(*chrome, chrome_arguments(settings, profile_dir))) {
    // A start failure is reported as the system error's message inside the launch-failed text.
    return fmt::format(launch_failed_format, ec.message());
  }
  return std::nullopt;
}

}  // namespace tarnwick::chrome
