#pragma once
// Where chrome.exe is installed on Windows, told by three environment variables. Pure, so the
// rule is built and tested on every system.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform::windows {

/// One environment variable's value as UTF-16 code units, or none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::u16string>(std::u16string_view name)>;

/// Chrome's install path below each of the variables.
inline constexpr std::u16string_view chrome_relative_path = u"Google\\Chrome\\Application\\chrome.exe";

/// The candidate paths of chrome.exe in search order: `ProgramFiles`, `ProgramFiles(x86)`,
/// `LOCALAPPDATA`, each joined with the install path. A variable that is unset or not valid
/// Unicode gives none; an empty one gives the bare relative path.
std::vector<std::u16string> chrome_candidates(const EnvironmentLookup& lookup);

}  // namespace tarnwick::platform::windows
