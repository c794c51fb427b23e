#pragma once
// Finding the installed Chrome that the program starts.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tarnwick::chrome {

/// The Chrome to start: `custom_path` exactly as given when it names a file (links followed),
/// else the first of the system's standard locations that does; none when nothing is found.
std::optional<std::filesystem::path> locate_chrome(const std::optional<std::string>& custom_path);

/// The same search with `locations` in place of the system's standard ones.
std::optional<std::filesystem::path> locate_chrome(
    const std::optional<std::string>& custom_path,
    std::span<const std::filesystem::path> locations);

}  // namespace tarnwick::chrome
