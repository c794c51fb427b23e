#pragma once
// The update manifest: what an endpoint's answer says about the newest release.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/updater/detail/version.hpp"

namespace tarnwick::shell::updater::detail {

/// The platform key under which the manifest's `platforms` object names this build's package.
#if defined(__x86_64__)
inline constexpr std::string_view platform_key = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view platform_key = "linux-aarch64";
#else
#error "no update platform key for this processor"
#endif

/// One release as the manifest describes it, with this platform's package.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  /// Where the package is.
  std::string url;
  /// The base64 text of the package's minisign signature file.
  std::string signature;

  bool operator==(const Release&) const = default;
};

/// Why a manifest can't be used, as the page may show it.
struct ReleaseFailure {
  std::string text;
};

/// Reads `version`, `notes`, `pub_date` and the package's `url` and `signature`, taken from
/// `platforms`[`platform`] when the manifest has a `platforms` object, else from the top level.
std::variant<Release, ReleaseFailure> parse_release(std::string_view body, std::string_view platform);

}  // namespace tarnwick::shell::updater::detail
