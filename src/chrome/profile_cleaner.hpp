#pragma once
// The isolated Chrome profile and the removal of its browsing data.

#include <array>
#include <filesystem>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::chrome {

/// The profile's folder name inside the data directory.
inline constexpr std::string_view profile_folder_name = "chrome-profile";

/// The cleaner's refusal while a Chrome holds the profile.
inline constexpr std::string_view profile_in_use_text =
    "The proxied Chrome is still open — close it fully, then clear.";

/// The browsing data inside a profile, in the order it is removed; nothing else is touched.
inline constexpr std::array<std::string_view, 18> browsing_data_entries = {
    "Default/History",
    "Default/History-journal",
    "Default/Archived History",
    "Default/Cookies",
    "Default/Cookies-journal",
    "Default/Network/Cookies",
    "Default/Network/Cookies-journal",
    "Default/Cache",
    "Default/Code Cache",
    "Default/GPUCache",
    "Default/Service Worker",
    "Default/Session Storage",
    "Default/Top Sites",
    "Default/Top Sites-journal",
    "Default/Visited Links",
    "GPUCache",
    "ShaderCache",
    "GrShaderCache",
};

/// The isolated profile's folder for the data directory `data_dir`.
std::filesystem::path profile_dir(const std::filesystem::path& data_dir);

/// Why the cleaner removed nothing.
struct ClearError {
  std::string_view message;
};

/// The entries removed, as texts of `browsing_data_entries` in its order, or the refusal.
using ClearResult = std::variant<std::vector<std::string_view>, ClearError>;

/// Removes the browsing data of the profile at `profile_dir` unless a Chrome holds it. A profile
/// that does not exist yet has nothing to remove.
ClearResult clear_profile(const std::filesystem::path& profile_dir);

}  // namespace tarnwick::chrome
