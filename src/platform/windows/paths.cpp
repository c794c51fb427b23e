#include "platform/paths.hpp"

#include <system_error>

#include <windows.h>
// After windows.h, which the shell header needs.
#include <shlobj.h>

namespace tarnwick::platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && raw != nullptr && *raw != L'\0') folder = std::filesystem::path(raw);
  ::CoTaskMemFree(raw);  // owned by us even when the call failed
  return folder;
}

}  // namespace

std::optional<std::filesystem::path> roaming_data_folder() { return known_folder(FOLDERID_RoamingAppData); }

// The per-machine, non-roaming folder of the same user: what must not travel with the profile.
std::optional<std::filesystem::path> user_config_folder() { return known_folder(FOLDERID_LocalAppData); }

std::filesystem::path data_dir() {
  if (auto folder = roaming_data_folder()) return *folder / app_identifier;
  // GetTempPathW falls back to the Windows folder itself, so an error here is next to impossible;
  // the working directory is what is left then.
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  return temp / fallback_folder_name;
}

}  // namespace tarnwick::platform
