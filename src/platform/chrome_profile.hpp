#pragma once
// What the system tells about a Chrome profile beyond whether its folder can be renamed.

#include <filesystem>

namespace tarnwick::platform {

/// True when the system shows a running Chrome holding `profile_dir` in a way that renaming the
/// folder would not reveal.
bool chrome_holds_profile(const std::filesystem::path& profile_dir);

}  // namespace tarnwick::platform
