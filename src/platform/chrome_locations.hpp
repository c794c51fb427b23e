#pragma once
// Where an installed Google Chrome (or Chromium) is looked for.

#include <filesystem>
#include <vector>

namespace tarnwick::platform {

/// The standard install locations of Chrome on this system, most preferred first.
std::vector<std::filesystem::path> chrome_locations();

}  // namespace tarnwick::platform
