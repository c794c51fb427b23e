#include "chrome/profile_cleaner.hpp"

#include <system_error>

#include "logging/log.hpp"
#include "platform/chrome_profile.hpp"

namespace tarnwick::chrome {
namespace {

constexpr std::string_view log_target = "tarnwick::chrome";
constexpr std::string_view lock_probe_extension = "__lockprobe__";

std::filesystem::path lock_probe_path(const std::filesystem::path& profile_dir) {
  return std::filesystem::path(profile_dir).replace_extension(lock_probe_extension);
}

// A running Chrome keeps its profile folder open, and an open folder cannot be renamed; the
// platform adds what it knows where renaming proves nothing.
bool profile_in_use(const std::filesystem::path& profile_dir) {
  if (platform::chrome_holds_profile(profile_dir)) return true;
  std::error_code ec;
  std::filesystem::rename(profile_dir, lock_probe_path(profile_dir), ec);
  if (ec) return true;
  std::filesystem::rename(lock_probe_path(profile_dir), profile_dir, ec);
  if (ec) {
    logging::log(logging::Level::Error, log_target, {},
                 "could not restore profile dir after lock probe: {}", ec);
  }
  return false;
}

// A link is removed itself, never what it points to: the data behind it is not the profile's.
bool remove_entry(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    std::filesystem::remove_all(path, ec);
    return !ec;
  }
  if (!std::filesystem::exists(status)) return false;
  return std::filesystem::remove(path, ec) && !ec;
}

}  // namespace

std::filesystem::path profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / profile_folder_name;
}

ClearResult clear_profile(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  auto status = std::filesystem::status(profile_dir, ec);
  if (ec || !std::filesystem::exists(status)) return std::vector<std::string_view>{};
  if (profile_in_use(profile_dir)) return ClearError{profile_in_use_text};

  std::vector<std::string_view> removed;
  for (auto entry : browsing_data_entries) {
    if (remove_entry(profile_dir / entry)) removed.push_back(entry);
  }
  return removed;
}

}  // namespace tarnwick::chrome
