#pragma once
// The settings that outlive the program, as held in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::settings {

/// Where a host that matches a rule goes: through the relay or straight to the host.
enum class RuleTarget : std::uint8_t { proxy, direct };

/// How Chrome is pointed at the relay: by the PAC script or for every request.
enum class ProxyMode : std::uint8_t { pac, fixed };

/// One routing rule; a list of them is evaluated top to bottom, the first match winning.
struct Rule {
  std::string id;
  std::string pattern;  ///< a domain, or a shell expression over the host when it holds "*"
  RuleTarget target = RuleTarget::direct;
  bool enabled = false;

  bool operator==(const Rule&) const = default;
};

/// A named rule set with its default target.
struct Preset {
  std::string name;
  std::vector<Rule> rules;
  RuleTarget default_target = RuleTarget::direct;

  bool operator==(const Preset&) const = default;
};

/// The remembered broker login; the password is plain text in memory only.
struct GateSecret {
  std::string username;
  std::string password;

  bool operator==(const GateSecret&) const = default;
};

/// Every persisted setting, members in the order they are written. The member initialisers are
/// the values of keys that a valid file lacks.
struct AppConfig {
  std::optional<GateSecret> remembered_gate;
  std::optional<std::string> custom_chrome_path;
  ProxyMode proxy_mode = ProxyMode::pac;
  std::vector<Rule> rules;
  RuleTarget pac_default = RuleTarget::direct;
  std::vector<Preset> pac_presets;
  bool lean_mode = false;
  std::uint64_t session_limit_mb = 0;
  std::uint64_t month_limit_mb = 0;
  std::optional<std::uint16_t> relay_port;
  bool incognito = false;
  bool clear_data_on_exit = false;
  std::optional<std::string> user_agent;
  bool ua_rewrite_http = false;

  bool operator==(const AppConfig&) const = default;
};

/// The settings of a first start, or of a file that is missing or cannot be used: the field
/// defaults plus three starter rules.
AppConfig default_settings();

/// "proxy" or "direct".
std::string_view to_string(RuleTarget target) noexcept;

/// "pac" or "fixed".
std::string_view to_string(ProxyMode mode) noexcept;

}  // namespace tarnwick::settings
