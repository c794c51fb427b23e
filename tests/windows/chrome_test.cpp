/*
 * Windows tests for locating the Chrome executable and for the rename probe on a Chrome profile
 * folder. ScopedVariables sets or removes the three environment variables for one case and puts
 * the old values back on destruction, so chrome_locations sees exactly the case's variables. The
 * profile test starts a helper process that holds the folder, waits for its "ready" file, checks
 * that the rename fails, then signals "release" and checks that rename works both ways. Each case
 * runs inside a temporary directory that TempDir provides.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/chrome_locations.hpp"
#include "platform/chrome_profile.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace tarnwick::platform {
namespace {

using windows_test::TempDir;

// Sets (or, for none, removes) the variables of one case and restores them afterwards.
class ScopedVariables {
 public:
  // Each old value is saved before the new one is set, so the destructor restores what was there
  // before the case.
  explicit ScopedVariables(const std::map<std::wstring, std::optional<std::wstring>>& values) {
    for (const auto& [name, value] : values) {
      saved_[name] = get(name);
      set(name, value);
    }
  }
  ScopedVariables(const ScopedVariables&) = delete;
  ScopedVariables& operator=(const ScopedVariables&) = delete;
  // Restoring a nullopt removes the variable again.
  ~ScopedVariables() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  // The buffer is sized for the longest value Windows allows, so one call always fits.
  static std::optional<std::wstring> get(const std::wstring& name) {
    std::wstring value(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    // On success `got` is the length without the terminator.
    value.resize(got);
    return value;
  }
  // A null value deletes the variable.
  static void set(const std::wstring& name, const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
  }
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// What an empty variable yields: the tail alone, with no root in front.
constexpr const wchar_t* relative = L"Google\\Chrome\\Application\\chrome.exe";

// Candidates come in a fixed order: ProgramFiles, then ProgramFiles(x86), then LOCALAPPDATA. An
// unset variable is skipped and an empty one gives the bare relative path. A root's own separator
// is not doubled, and non-ASCII text is kept. A value that is not valid UTF-16 is dropped.
TEST(WindowsChromeLocationsTest, CandidatesFollowTheThreeVariables) {
  using Value = std::optional<std::wstring>;
  struct Case {
    const char* name;
    Value program_files, program_files_x86, local_app_data;
    std::vector<std::wstring> expected;
  };
  // A lone high surrogate with no low surrogate after it, which is not valid UTF-16.
  const std::wstring lone_surrogate(1, static_cast<wchar_t>(0xD800));
  const Case cases[] = {
      {"all set",
       L"C:\\Program Files",
       L"C:\\Program Files (x86)",
       L"C:\\Users\\u\\AppData\\Local",
       {L"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        L"C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe",
        L"C:\\Users\\u\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
      {"none set", std::nullopt, std::nullopt, std::nullopt, {}},
      {"a per-user install only",
       std::nullopt,
       std::nullopt,
       L"D:\\Local",
       {L"D:\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
      {"x86 unset",
       L"C:\\PF",
       std::nullopt,
       L"D:\\Local",
       {L"C:\\PF\\Google\\Chrome\\Application\\chrome.exe",
        L"D:\\Local\\Google\\Chrome\\Application\\chrome.exe"}},
      {"all empty", L"", L"", L"", {relative, relative, relative}},
      {"one empty",
       L"C:\\PF",
       L"",
       std::nullopt,
       {L"C:\\PF\\Google\\Chrome\\Application\\chrome.exe", relative}},
      {"a root with its separator",
       L"C:\\",
       std::nullopt,
       std::nullopt,
       {L"C:\\Google\\Chrome\\Application\\chrome.exe"}},
      {"beyond ASCII",
       L"C:\\Progr\u00e4mme \u2603",
       std::nullopt,
       std::nullopt,
       {L"C:\\Progr\u00e4mme \u2603\\Google\\Chrome\\Application\\chrome.exe"}},
      {"not valid Unicode",
       L"C:\\PF",
       L"C:\\" + lone_surrogate,
       std::nullopt,
       {L"C:\\PF\\Google\\Chrome\\Application\\chrome.exe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set for this iteration only and restored at its end, before the next case.
    ScopedVariables variables({{L"ProgramFiles", c.program_files},
                               {L"ProgramFiles(x86)", c.program_files_x86},
                               {L"LOCALAPPDATA", c.local_app_data}});
    std::vector<std::wstring> found;
    // native() keeps the exact wide text, so separators and case are compared as written.
    for (const auto& location : chrome_locations()) found.push_back(location.native());
    EXPECT_EQ(found, c.expected);
  }
}

// A running Chrome holds its profile folder and files in it; Windows then refuses the rename that
// tells whether the profile may be cleared, and allows it again once Chrome is gone.
TEST(WindowsProfileProbeTest, HeldFolderCannotBeRenamedUntilReleased) {
  TempDir dir;
  const auto profile = dir.path() / L"chrome-profile";
  const auto probe = dir.path() / L"chrome-profile.__lockprobe__";
  const auto ready = dir.path() / L"ready";
  const auto release = dir.path() / L"release";
  std::filesystem::create_directory(profile);
  // The helper takes the folder to hold, a file it creates once the folder is held, and a file it
  // waits for before letting go.
  const std::vector<std::string> args = {"hold-folder", windows::narrow(profile.native()),
                                         windows::narrow(ready.native()), windows::narrow(release.native())};
  // start_detached reports failure through a true value, so ASSERT_FALSE requires the helper to
  // have started.
  ASSERT_FALSE(start_detached(windows_test::helper_program(), args));
  // Probing before the ready file appears could find the folder not yet held.
  ASSERT_TRUE(windows_test::wait_for_file(ready));

  // The holder is not Chrome, so chrome_holds_profile must report false even while the folder is
  // held.
  EXPECT_FALSE(chrome_holds_profile(profile));
  std::error_code ec;
  // The error_code overload reports the refused rename instead of throwing.
  std::filesystem::rename(profile, probe, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_FALSE(std::filesystem::exists(probe));

  // Once the helper lets go, the same rename succeeds and the rename back restores the original
  // name.
  ASSERT_TRUE(windows_test::release(release));
  std::filesystem::rename(profile, probe, ec);
  EXPECT_FALSE(ec) << ec.message();
  std::filesystem::rename(probe, profile, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(std::filesystem::is_directory(profile));
}

}  // namespace
}  // namespace tarnwick::platform
