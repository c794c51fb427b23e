#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace tarnwick::platform {
namespace {

// A variable that names a directory counts only when it holds an absolute path; XDG says a
// relative one is to be ignored.
std::optional<std::filesystem::path> absolute_dir_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path dir(value);
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative) {
  if (auto dir = absolute_dir_from_env(variable)) return dir;
  if (auto home = absolute_dir_from_env("HOME")) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_folder() {
  return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path data_dir() {
  if (auto folder = roaming_data_folder()) return *folder / app_identifier;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp / fallback_folder_name;
}

}  // namespace tarnwick::platform
