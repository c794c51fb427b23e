/*
 * Tests the Chrome commands (launch_chrome, chrome_detected, clear_browsing_data) through a
 * command fixture whose settings and data directory live under a temporary root. A shell script
 * stands in for Chrome and writes the arguments it was started with to a record file. The tests
 * compare that record with the expected argument list. That list is the proxy argument, the
 * isolated profile and the fixed switches, then any incognito or user-agent switch. The clearing
 * tests build a profile tree by hand and check which entries the command removes, counts, or
 * leaves alone when a lock shows Chrome is running.
 */
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include "chrome/locator.hpp"
#include "commands/support.hpp"

namespace tarnwick::commands {
namespace {

namespace fs = std::filesystem;
using test::answered;
using test::CommandFixture;
using test::rejected;
using test::Result;

constexpr std::string_view relay_first_text = "Start the relay before launching Chrome.";
constexpr std::string_view profile_in_use_text =
    "The proxied Chrome is still open — close it fully, then clear.";

// These follow the proxy argument and the --user-data-dir argument in every expected launch, in
// this order.
const std::vector<std::string> fixed_switches = {
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
    "--no-first-run",
    "--no-default-browser-check",
};

class ChromeCommands : public CommandFixture {
 protected:
  // The script prints each argument on its own line into a ".partial" file and then renames it.
  // Because of the rename, the record file exists only once it is complete, which is what
  // recorded_arguments waits for.
  ChromeCommands() {
    // Records its arguments, one a line, and appears whole through the rename.
    app::test::write_file(fake_chrome(), fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.partial' && "
                                                     "mv '{0}.partial' '{0}'\n",
                                                     record().string()));
    // Without execute permission the launch fails; one test removes exactly this bit to provoke
    // that failure.
    fs::permissions(fake_chrome(), fs::perms::owner_all);
  }

  [[nodiscard]] fs::path fake_chrome() const { return app_.env().root() / "fake chrome"; }
  [[nodiscard]] fs::path record() const { return app_.env().root() / "chrome-argv"; }
  // The isolated profile under the data directory; launches pass it as --user-data-dir and create
  // it, and clearing works inside it.
  [[nodiscard]] fs::path profile() const { return app_.env().data_dir() / "chrome-profile"; }

  void use_chrome(const fs::path& path) {
    edit([path](settings::AppConfig& config) { config.custom_chrome_path = path.string(); });
  }

  /// The arguments the fake Chrome was started with, once it has written them.
  std::vector<std::string> recorded_arguments() {
    // Chrome runs as a separate process, so the record may appear only after launch_chrome has
    // answered; polling bridges that gap.
    EXPECT_TRUE(app::test::eventually([this] { return fs::exists(record()); }));
    std::istringstream lines(app::test::read_file(record()));
    std::vector<std::string> args;
    // Each recorded line is one argument, because the script printed them one per line.
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    return args;
  }

  std::vector<std::string> expected_arguments(std::string proxy_argument) {
    std::vector<std::string> args = {std::move(proxy_argument), "--user-data-dir=" + profile().string()};
    args.insert(args.end(), fixed_switches.begin(), fixed_switches.end());
    return args;
  }

  /// Makes `dir` look held by a running Chrome of this machine: this test process.
  static void hold(const fs::path& dir) {
    // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
    // terminated even when it is truncated.
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    // The lock is a symlink whose target is "host-pid". Pointing it at this live process makes the
    // profile look held by a running Chrome.
    fs::create_symlink(fmt::format("{}-{}", host, ::getpid()), dir / "SingletonLock");
  }
};

// The first call has neither a Chrome nor a sign-in; the second has both but still no relay, so
// the relay check comes first and no profile is created.
TEST_F(ChromeCommands, WithoutARelayTheLaunchIsRefusedBeforeChromeIsLookedFor) {
  EXPECT_EQ(invoke("launch_chrome"), rejected(relay_first_text));
  use_chrome(fake_chrome());
  test::sign_in(app_);
  EXPECT_EQ(invoke("launch_chrome"), rejected(relay_first_text));
  EXPECT_FALSE(fs::exists(profile()));
}

// With no proxy mode set, the launch uses the PAC URL. Six arguments here means one proxy
// argument, one profile argument and four fixed switches.
TEST_F(ChromeCommands, APacLaunchPassesExactlySixArgumentsOnTheIsolatedProfile) {
  const std::uint16_t port = start_relay();
  use_chrome(fake_chrome());
  EXPECT_EQ(invoke("launch_chrome"), answered("null"));
  EXPECT_EQ(recorded_arguments(),
            expected_arguments(fmt::format("--proxy-pac-url=http://127.0.0.1:{}/proxy.pac", port)));
  EXPECT_TRUE(fs::is_directory(profile()));
}

// Fixed mode swaps the PAC URL for --proxy-server. The agent loses its outer whitespace but keeps
// its inner double space, and --incognito then --user-agent come after the fixed switches.
TEST_F(ChromeCommands, SettingsChangedByCommandsReachTheNextLaunch) {
  const std::uint16_t port = start_relay();
  use_chrome(fake_chrome());
  invoke("set_proxy_mode", R"({"mode":"fixed"})");
  invoke("set_incognito", R"({"enabled":true})");
  invoke("set_user_agent", R"({"agent":"\t Agent  X/1.0 (test) \n"})");
  EXPECT_EQ(invoke("launch_chrome"), answered("null"));
  auto expected = expected_arguments(fmt::format("--proxy-server=http://127.0.0.1:{}", port));
  expected.insert(expected.end(), {"--incognito", "--user-agent=Agent  X/1.0 (test)"});
  EXPECT_EQ(recorded_arguments(), expected);
}

// The blank agent is written straight into the settings, bypassing set_user_agent, and the launch
// still skips it.
TEST_F(ChromeCommands, ABlankAgentInTheSettingsFileAddsNoAgentArgument) {
  const std::uint16_t port = start_relay();
  use_chrome(fake_chrome());
  edit([](settings::AppConfig& config) { config.user_agent = " \t "; });
  EXPECT_EQ(invoke("launch_chrome"), answered("null"));
  EXPECT_EQ(recorded_arguments(),
            expected_arguments(fmt::format("--proxy-pac-url=http://127.0.0.1:{}/proxy.pac", port)));
}

TEST_F(ChromeCommands, AChromeThatCannotBeStartedIsReportedWithTheSystemsReason) {
  start_relay();
  // Read and write only: the file exists but cannot be executed, so the message carries the
  // system's reason.
  fs::permissions(fake_chrome(), fs::perms::owner_read | fs::perms::owner_write);
  use_chrome(fake_chrome());
  EXPECT_EQ(invoke("launch_chrome"), rejected("Couldn't launch Chrome: Permission denied"));
}

TEST_F(ChromeCommands, NoChromeAnywhereIsReported) {
  // A Chrome found in the standard places would be used instead of the missing custom path, so the
  // test can only run where none is installed.
  if (chrome::locate_chrome(std::nullopt)) GTEST_SKIP() << "a Chrome is installed on this machine";
  start_relay();
  use_chrome(app_.env().root() / "missing");
  EXPECT_EQ(invoke("launch_chrome"), rejected("Chrome wasn't found. Set a custom path in Settings."));
}

TEST_F(ChromeCommands, DetectionFollowsTheCustomPathAndTheStandardPlaces) {
  // The baseline answer depends on whether this machine has a Chrome in the standard places.
  const std::string installed = chrome::locate_chrome(std::nullopt) ? "true" : "false";
  EXPECT_EQ(invoke("chrome_detected"), answered(installed));
  use_chrome(fake_chrome());
  EXPECT_EQ(invoke("chrome_detected"), answered("true"));
  // A directory at the custom path is not taken, so the answer falls back to the standard places.
  use_chrome(app_.env().root());  // a directory is no Chrome
  EXPECT_EQ(invoke("chrome_detected"), answered(installed));
}

TEST_F(ChromeCommands, ClearingBeforeTheFirstLaunchRemovesNothing) {
  // The answer is the number of removed entries, here zero, and the profile is not created by
  // clearing.
  EXPECT_EQ(invoke("clear_browsing_data"), answered("0"));
  EXPECT_FALSE(fs::exists(profile()));
}

TEST_F(ChromeCommands, ClearingCountsTheRemovedEntriesAndKeepsTheRest) {
  // Three targets are set up: a Cache directory with nested content, a GPUCache that is a plain
  // file, and an empty ShaderCache. Preferences must survive.
  fs::create_directories(profile() / "Default" / "Cache" / "deep");
  app::test::write_file(profile() / "Default" / "Cache" / "deep" / "blob", "x");
  app::test::write_file(profile() / "GPUCache", "file, not a folder");
  fs::create_directories(profile() / "ShaderCache");
  app::test::write_file(profile() / "Default" / "Preferences", "{}");

  // The count is three: each removed entry counts once, however much it held, and a file counts
  // like a folder.
  EXPECT_EQ(invoke("clear_browsing_data"), answered("3"));
  EXPECT_FALSE(fs::exists(profile() / "Default" / "Cache"));
  EXPECT_FALSE(fs::exists(profile() / "GPUCache"));
  EXPECT_FALSE(fs::exists(profile() / "ShaderCache"));
  EXPECT_EQ(app::test::read_file(profile() / "Default" / "Preferences"), "{}");
}

TEST_F(ChromeCommands, ClearingAProfileInUseIsRefusedAndTouchesNothing) {
  fs::create_directories(profile() / "Default");
  app::test::write_file(profile() / "Default" / "History", "visited");
  // With the lock in place the command refuses before deleting anything, so History keeps its
  // content.
  hold(profile());
  EXPECT_EQ(invoke("clear_browsing_data"), rejected(profile_in_use_text));
  EXPECT_EQ(app::test::read_file(profile() / "Default" / "History"), "visited");
}

}  // namespace
}  // namespace tarnwick::commands
