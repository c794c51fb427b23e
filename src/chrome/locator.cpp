/*
 * Finds the Chrome executable to start. A custom path wins when it names an existing entry that is
 * not a directory. Otherwise the first such entry among the standard or supplied locations is
 * used. Because `status` follows links, a link to a file counts as found.
 */
#include "chrome/locator.hpp"

#include <algorithm>
#include <system_error>

#include "platform/chrome_locations.hpp"

namespace tarnwick::chrome {
namespace {

// A path whose metadata cannot be read counts as missing.
bool names_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

std::optional<std::filesystem::path> locate_chrome(const std::optional<std::string>& custom_path) {
  return locate_chrome(custom_path, platform::chrome_locations());
}

std::optional<std::filesystem::path> locate_chrome(
    const std::optional<std::string>& custom_path,
    std::span<const std::filesystem::path> locations) {
  // A custom path that is missing or names a directory does not end the search; the search
  // continues with the listed locations.
  if (custom_path && names_file(*custom_path)) return std::filesystem::path(*custom_path);
  auto found = std::ranges::find_if(locations, names_file);
  if (found == locations.end()) return std::nullopt;
  return *found;
}

}  // namespace tarnwick::chrome
