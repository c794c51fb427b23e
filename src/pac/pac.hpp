#pragma once
// The proxy auto-configuration script built from the routing rules, for one relay port.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "pac/pac_text.hpp"
#include "settings/config.hpp"

namespace tarnwick::pac {

/// The inputs of a script, copied out of the settings.
struct RuleSnapshot {
  std::vector<settings::Rule> rules;
  settings::RuleTarget default_target = settings::RuleTarget::direct;

  bool operator==(const RuleSnapshot&) const = default;
};

/// Takes the core lock, copies the rules and the default target, and releases the lock.
using CopyRules = std::function<asio::awaitable<RuleSnapshot>()>;

/// "PROXY 127.0.0.1:<port>": the relay as the script names it.
std::string proxy_text(std::uint16_t port);

/// `text` as a double-quoted script string; only line feed, carriage return, quote and backslash
/// are escaped, everything else is copied as it is.
std::string quote_script_string(std::string_view text);

/// The quoted script string that sends a host to `target`.
std::string target_literal(settings::RuleTarget target, std::string_view proxy);

/// The whole script for `rules` in order, falling back to `default_target`.
std::string build_script(const std::vector<settings::Rule>& rules, settings::RuleTarget default_target,
                         std::uint16_t port);

/// Replaces `pac` with the script for `port` and the rules as `copy_rules` finds them, and gives
/// those rules back, so that the caller can tell whether they changed meanwhile. The core lock
/// is held only inside `copy_rules`, never while building or while swapping the text.
asio::awaitable<RuleSnapshot> rebuild_pac_text(PacText& pac, std::uint16_t port, CopyRules copy_rules);

}  // namespace tarnwick::pac
