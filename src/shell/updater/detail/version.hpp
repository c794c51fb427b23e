#pragma once
// Semantic versions (major.minor.patch, an optional pre-release, optional build metadata), as
// the update manifest and the program name them.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::shell::updater::detail {

/// One parsed version. Build metadata is dropped: it never decides which version is newer.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  /// The pre-release identifiers, empty for a release.
  std::vector<std::string> pre_release;
  /// The text as parsed, without a leading "v".
  std::string text;

  bool operator==(const Version&) const = default;
};

/// The version in `text`, which may start with "v"; none for anything else than a semantic
/// version (no leading zeros in numbers, no empty identifiers).
std::optional<Version> parse_version(std::string_view text);

/// Semantic-version precedence: numbers first, then a pre-release below its release, then the
/// pre-release identifiers one by one (numbers numerically and below words, words by their bytes,
/// a shorter list below a longer one that starts with it).
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace tarnwick::shell::updater::detail
