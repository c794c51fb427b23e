#pragma once
// Where the program keeps its per-user files.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

/// The application identifier, the folder name of the program's per-user files.
inline constexpr std::string_view app_identifier = "com.tarnwick.client";

/// The folder name under the temporary directory when the per-user folder cannot be told.
inline constexpr std::string_view fallback_folder_name = "tarnwick";

/// The per-user roaming application-data folder, or none when the system cannot tell it.
std::optional<std::filesystem::path> roaming_data_folder();

/// The per-user configuration folder (kept apart from the data folder), or none.
std::optional<std::filesystem::path> user_config_folder();

/// The data directory: the roaming folder joined with the identifier, else the temporary
/// directory joined with "tarnwick". Creates nothing.
std::filesystem::path data_dir();

}  // namespace tarnwick::platform
