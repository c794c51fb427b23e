/*
 * Turns directive lists into a Filter and decides which events pass. parse splits on commas and
 * maps each level word to the most verbose Level it admits. add keeps one entry per target,
 * ordered longest target first, so passes can stop at the first prefix match. most_verbose_ holds
 * the highest level of all directives, so passes can reject an event that is too verbose before it
 * scans the list.
 */
#include "logging/detail/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tarnwick::logging {
namespace {

struct LevelName {
  std::string_view name;
  std::uint8_t most_verbose;
};

// "off" maps to 0, below Error's 1, so no event passes for a target set to off.
constexpr std::array<LevelName, 6> level_names{{
    {"off", 0},
    {"error", static_cast<std::uint8_t>(Level::Error)},
    {"warn", static_cast<std::uint8_t>(Level::Warn)},
    {"info", static_cast<std::uint8_t>(Level::Info)},
    {"debug", static_cast<std::uint8_t>(Level::Debug)},
    {"trace", static_cast<std::uint8_t>(Level::Trace)},
}};

std::optional<std::uint8_t> parse_level(std::string_view text) noexcept {
  for (const auto& level : level_names) {
    // The match ignores ASCII case, so "INFO" and "Info" both read as info.
    if (text::iequals_ascii(text, level.name)) return level.most_verbose;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto piece = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    // Empty pieces, as in "a,,b" or a trailing comma, are skipped rather than rejected.
    if (piece.empty()) continue;

    const auto equals = piece.find('=');
    const auto target = equals == std::string_view::npos ? std::string_view{} : piece.substr(0, equals);
    const auto level = parse_level(equals == std::string_view::npos ? piece : piece.substr(equals + 1));
    // A piece without '=' applies to every target; "=info" is rejected. For example,
    // "tarnwick=info,warn" gives {"tarnwick",3} and {"",2}.
    if (!level || (equals != std::string_view::npos && target.empty())) return std::nullopt;
    filter.add({std::string(target), *level});
  }
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr || !text::is_valid_utf8(value)) return default_filter();
  return parse(value).value_or(default_filter());
}

// The dereference holds because default_directives always parses.
Filter Filter::default_filter() { return *parse(default_directives); }

// A later directive for the same target replaces the earlier one; the list stays sorted by
// target length so that the first matching directive is the longest.
void Filter::add(Directive directive) {
  most_verbose_ = std::max(most_verbose_, directive.most_verbose);
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    same->most_verbose = directive.most_verbose;
    return;
  }
  auto after = std::find_if(directives_.begin(), directives_.end(),
                            [&](const Directive& d) { return d.target.size() < directive.target.size(); });
  directives_.insert(after, std::move(directive));
}

bool Filter::passes(Level level, std::string_view target) const noexcept {
  const auto verbosity = static_cast<std::uint8_t>(level);
  if (verbosity > most_verbose_) return false;
  for (const auto& directive : directives_) {
    // With the default filter, "tarnwick::net" first matches "tarnwick" (3), so Debug (4) fails.
    // "other" falls through to "" (2), so Info fails and Warn passes.
    if (target.starts_with(directive.target)) return verbosity <= directive.most_verbose;
  }
  // This is reached only when no directive matches, as in a filter without an empty-target
  // directive.
  return false;
}

}  // namespace tarnwick::logging
