#pragma once
// config.json: reading it whole or not at all, and replacing it whole.

#include <filesystem>
#include <string_view>
#include <system_error>

#include "json/result.hpp"
#include "platform/data_protection.hpp"
#include "settings/config.hpp"

namespace tarnwick::settings {

/// The settings file's name in the data directory.
inline constexpr std::string_view config_file_name = "config.json";

/// The settings that `text` holds, or the reader's description of the first thing wrong in it.
/// A remembered password that `protection` cannot recover leaves no remembered login.
json::Result<AppConfig> parse_settings(std::string_view text, const platform::DataProtection& protection);

/// The settings in `data_dir`; a missing, unreadable or invalid file gives `default_settings()`.
/// Temporaries that interrupted saves left beside the file are removed first.
AppConfig read_settings(const std::filesystem::path& data_dir, const platform::DataProtection& protection);

/// Writes the whole file, creating `data_dir` when needed. A crash or failure leaves the previous
/// file whole; the error is returned and the caller decides whether to report it.
std::error_code save_settings(const AppConfig& config, const std::filesystem::path& data_dir,
                              const platform::DataProtection& protection);

}  // namespace tarnwick::settings
