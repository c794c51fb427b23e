#pragma once
// The event filter: directives read from TARNWICK_LOG, matched by the longest target prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace tarnwick::logging {

/// The directives used when TARNWICK_LOG is unset, not UTF-8, or has an invalid piece.
inline constexpr std::string_view default_directives = "tarnwick=info,warn";

/// Immutable after construction, so any number of threads may query it without a lock.
class Filter {
 public:
  /// A filter without directives: nothing passes.
  Filter() = default;

  /// The filter of a comma-separated directive list; nullopt when any non-empty piece is invalid.
  static std::optional<Filter> parse(std::string_view directives);

  /// The filter for a TARNWICK_LOG value, where nullptr means the variable is unset.
  static Filter from_env_value(const char* value);

  /// The filter of `default_directives`.
  static Filter default_filter();

  /// True when the applicable directive with the longest target lets this level through.
  [[nodiscard]] bool passes(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;         // empty: applies to every target
    std::uint8_t most_verbose;  // a Level's value, or 0 for "off"
  };

  void add(Directive directive);

  std::vector<Directive> directives_;  // longest target first
  std::uint8_t most_verbose_ = 0;      // bound over all directives: a quick no for DEBUG under INFO
};

}  // namespace tarnwick::logging
