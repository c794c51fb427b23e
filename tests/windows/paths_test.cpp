#include "platform/paths.hpp"

#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/wide.hpp"

namespace tarnwick::platform {
namespace {

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size())));
  return value;
}

// Wine's own export that tells where a Windows path lies on the host; absent on Windows.
std::string host_path(const std::filesystem::path& path) {
  using HostPath = char*(__cdecl*)(const wchar_t*);
  auto lookup = reinterpret_cast<HostPath>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (lookup == nullptr) return {};
  char* name = lookup(path.c_str());
  if (name == nullptr) return {};
  std::string result(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return result;
}

TEST(WindowsPathsTest, DataDirIsTheRoamingFolderJoinedWithTheIdentifier) {
  const auto roaming = roaming_data_folder();
  ASSERT_TRUE(roaming.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*roaming));
  EXPECT_EQ(roaming->native(), environment(L"APPDATA"));
  EXPECT_EQ(data_dir().native(), (*roaming / L"com.tarnwick.client").native());
  EXPECT_NE(user_config_folder(), roaming);
}

// Under Wine the roaming folder is the one of the prefix the tests run in.
TEST(WindowsPathsTest, RoamingFolderLiesInTheWinePrefix) {
  const std::wstring prefix = environment(L"WINEPREFIX");
  const std::string host = host_path(*roaming_data_folder());
  if (prefix.empty() || host.empty()) GTEST_SKIP() << "not under Wine";
  EXPECT_TRUE(host.starts_with(windows::narrow(prefix) + "/")) << host;
  EXPECT_TRUE(host.ends_with("/AppData/Roaming")) << host;
}

}  // namespace
}  // namespace tarnwick::platform
