#include "settings/config.hpp"

namespace tarnwick::settings {
namespace {

// A public IP-information service, the IP-geolocation service of the exit checks, and the
// video CDN whose heavy traffic is better kept off the metered proxy.
constexpr std::string_view starter_ip_info_host = "ipinfo.io";
constexpr std::string_view starter_ip_geo_host = "ip-api.com";
constexpr std::string_view starter_video_pattern = "*.googlevideo.com";

}  // namespace

AppConfig default_settings() {
  AppConfig config;
  config.rules = {
      {"starter-ipinfo", std::string(starter_ip_info_host), RuleTarget::proxy, true},
      {"starter-ipapi", std::string(starter_ip_geo_host), RuleTarget::proxy, true},
      {"starter-ytvideo", std::string(starter_video_pattern), RuleTarget::direct, true},
  };
  return config;
}

std::string_view to_string(RuleTarget target) noexcept {
  return target == RuleTarget::proxy ? "proxy" : "direct";
}

std::string_view to_string(ProxyMode mode) noexcept { return mode == ProxyMode::pac ? "pac" : "fixed"; }

}  // namespace tarnwick::settings
