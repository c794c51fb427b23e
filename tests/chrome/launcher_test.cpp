/*
 * Checks how the launcher builds Chrome's argument list and how it starts Chrome. The table cases
 * compare chrome_arguments against with_common, which lays out the fixed order: the proxy flag,
 * the profile flag, four fixed flags, then any extras. The fixture cases run launch_chrome on the
 * fake Chrome program and read back, through wait_for_record, the argv, descriptors, session,
 * environment and directory it saw. The failure cases give the launcher a file it cannot execute
 * and compare the error text, and the last case shows the profile cleaner refusing while the fake
 * Chrome holds SingletonLock.
 */
#include "chrome/launcher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chrome/profile_cleaner.hpp"
#include "fake_chrome_record.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::chrome {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

// The 53000 in both proxy flags matches the first value settings() puts into LaunchSettings.
constexpr const char* fixed_arg = "--proxy-server=http://127.0.0.1:53000";
constexpr const char* pac_arg = "--proxy-pac-url=http://127.0.0.1:53000/proxy.pac";
constexpr const char* profile_arg = "--user-data-dir=/data/chrome-profile";

// The proxy flag comes first and the profile second, so args.at(1) is the profile flag; flags such
// as --incognito and --user-agent go in tail, after the common six.
Args with_common(const char* proxy, Args tail = {}) {
  Args args{proxy,
            profile_arg,
            "--disable-features=WebRtcHideLocalIpsWithMdns",
            "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
            "--no-first-run",
            "--no-default-browser-check"};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

struct ArgumentsCase {
  const char* name;
  LaunchSettings settings;
  Args expected;
  // Printing only the name makes gtest report a failing case by name instead of dumping its
  // fields.
  friend void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }
};

class ChromeArgumentsTest : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(ChromeArgumentsTest, ComeInTheirFixedOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(chrome_arguments(c.settings, "/data/chrome-profile"), c.expected);
}

// Fills LaunchSettings by position: port 53000, the route, the incognito flag and the agent, with
// the last field empty; tests that need a program set custom_chrome_path afterwards.
LaunchSettings settings(ProxyRoute route, bool incognito = false,
                        std::optional<std::string> agent = std::nullopt) {
  return LaunchSettings{53000, route, incognito, std::move(agent), std::nullopt};
}

// Unicode blanks such as U+00A0, U+3000 and U+2003 count as whitespace when the agent is trimmed,
// so an all-blank agent adds no --user-agent at all, while inner spaces are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChromeArgumentsTest,
    ::testing::Values(
        ArgumentsCase{"FixedProxyGivesSixArguments", settings(ProxyRoute::Fixed),
                      with_common(fixed_arg)},
        ArgumentsCase{"PacGivesThePacUrl", settings(ProxyRoute::Pac), with_common(pac_arg)},
        ArgumentsCase{"Incognito", settings(ProxyRoute::Pac, true),
                      with_common(pac_arg, {"--incognito"})},
        ArgumentsCase{"EmptyAgentIsLeftOut", settings(ProxyRoute::Fixed, false, ""),
                      with_common(fixed_arg)},
        ArgumentsCase{"BlankAgentIsLeftOut",
                      settings(ProxyRoute::Fixed, false, " \t\n\u00a0\u3000 "),
                      with_common(fixed_arg)},
        ArgumentsCase{"AgentIsTrimmedAtBothEndsOnly",
                      settings(ProxyRoute::Fixed, false, "\u2003 Mozilla/5.0 (X11; Linux)\r\n"),
                      with_common(fixed_arg, {"--user-agent=Mozilla/5.0 (X11; Linux)"})},
        ArgumentsCase{"IncognitoComesBeforeTheAgent", settings(ProxyRoute::Pac, true, "Agent"),
                      with_common(pac_arg, {"--incognito", "--user-agent=Agent"})}),
    [](const auto& info) { return std::string(info.param.name); });

// The relative profile is resolved against the working directory, so when run from /x it becomes
// --user-data-dir=/x/relative/chrome-profile.
TEST(ChromeArguments, ProfileIsPassedAsAFullPath) {
  auto args = chrome_arguments(settings(ProxyRoute::Pac), "relative/chrome-profile");
  EXPECT_EQ(args.at(1), "--user-data-dir=" + (fs::current_path() / "relative/chrome-profile").string());
}

TEST(LaunchChrome, RejectsWhenNoChromeIsFound) {
  tarnwick::test::TempDir dir;
  auto s = settings(ProxyRoute::Pac);
  s.custom_chrome_path = (dir.path() / "no-chrome").string();
  // The custom path is missing, the first location is missing and the second is a folder, so no
  // candidate names a file.
  std::vector<fs::path> locations{dir.path() / "missing", dir.path()};

  EXPECT_EQ(launch_chrome(s, profile_dir(dir.path()), locations), chrome_not_found_text);
  // The profile folder is not created when the launch stops for want of a Chrome.
  EXPECT_FALSE(fs::exists(profile_dir(dir.path())));
}

// Starts the fake Chrome through the launcher and reads what it saw.
class LaunchWithFakeChromeTest : public ::testing::Test {
 protected:
  // On a launch error it fails the test and returns nothing, so the caller's ASSERT_TRUE(record)
  // stops there instead of waiting for a record that never comes.
  std::optional<test::FakeChromeRecord> launch(LaunchSettings s,
                                               std::vector<fs::path> locations = {}) {
    auto error = launch_chrome(s, profile_, locations);
    EXPECT_EQ(error, std::nullopt);
    if (error) return std::nullopt;
    return test::wait_for_record(profile_);
  }

  tarnwick::test::TempDir dir_;
  // Declared after dir_, so dir_ already exists when this is initialised; the extra data level
  // lets a test put a file there so the profile folder cannot be created.
  fs::path profile_ = dir_.path() / "data" / "chrome-profile";
};

TEST_F(LaunchWithFakeChromeTest, EachArgumentArrivesWholeAndInOrder) {
  // The outer spaces are trimmed, but the inner quotes and the backslash must reach Chrome as
  // literal characters and not be read as quoting.
  auto s = settings(ProxyRoute::Fixed, true, "  Mozilla/5.0 (X11; Linux x86_64) \"quoted\" \\ ");
  s.custom_chrome_path = test::fake_chrome_path.string();

  auto record = launch(s);

  ASSERT_TRUE(record);
  // argv[0] is the program path as given, and the agent has lost its trailing space while the
  // backslash before it stays.
  EXPECT_THAT(record->argv,
              ElementsAre(test::fake_chrome_path.string(), fixed_arg,
                          "--user-data-dir=" + profile_.string(),
                          "--disable-features=WebRtcHideLocalIpsWithMdns",
                          "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                          "--no-first-run", "--no-default-browser-check", "--incognito",
                          "--user-agent=Mozilla/5.0 (X11; Linux x86_64) \"quoted\" \\"));
}

TEST_F(LaunchWithFakeChromeTest, FallsBackToTheStandardLocations) {
  auto s = settings(ProxyRoute::Pac);
  // A folder as custom path is passed over, and the missing location is skipped, so the fake
  // Chrome is found second.
  s.custom_chrome_path = dir_.path().string();
  std::vector<fs::path> locations{dir_.path() / "missing", test::fake_chrome_path};

  auto record = launch(s, locations);

  ASSERT_TRUE(record);
  Args expected{test::fake_chrome_path.string()};
  // The expected argv is the found program followed by exactly what chrome_arguments gives for the
  // same settings and profile.
  for (auto& arg : chrome_arguments(s, profile_)) expected.push_back(arg);
  EXPECT_THAT(record->argv, ElementsAreArray(expected));
}

// The environment and working directory carry over; our open files do not, and Chrome runs in
// a session of its own and is reaped when it ends.
TEST_F(LaunchWithFakeChromeTest, ChromeLivesOnItsOwn) {
  // Opened without O_CLOEXEC, so a plain fork and exec would pass it on; the test expects
  // extra_fds to be empty, so the launcher must keep it from the child.
  int leaked = ::open((dir_.path() / "ours").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaked, 0);
  ::setenv("TARNWICK_FAKE_CHROME_MARK", "inherited", 1);
  auto s = settings(ProxyRoute::Pac);
  s.custom_chrome_path = test::fake_chrome_path.string();

  // The clean-up runs straight after the launch and before any ASSERT, which would return early
  // and leave the variable set and the descriptor open for later tests.
  auto record = launch(s);
  ::unsetenv("TARNWICK_FAKE_CHROME_MARK");
  ::close(leaked);

  ASSERT_TRUE(record);
  EXPECT_EQ(record->mark, "inherited");
  EXPECT_EQ(record->cwd, fs::current_path().string());
  EXPECT_EQ(record->extra_fds, "");
  // A session id equal to the pid means Chrome leads a new session of its own.
  EXPECT_EQ(record->sid, record->pid);
  // A zombie keeps its /proc entry, so this passes only once the launcher has reaped the ended
  // process.
  EXPECT_TRUE(test::wait_until_gone(record->pid)) << "the ended Chrome was not reaped";
}

TEST_F(LaunchWithFakeChromeTest, AProfileThatCannotBeCreatedDoesNotStopTheLaunch) {
  // A file named data blocks creating data/chrome-profile, yet launch_chrome still reports
  // success.
  std::ofstream(dir_.path() / "data") << "a file where the data folder should be";
  auto s = settings(ProxyRoute::Pac);
  s.custom_chrome_path = test::fake_chrome_path.string();

  EXPECT_EQ(launch_chrome(s, profile_, {}), std::nullopt);
}

struct StartFailureCase {
  const char* name;
  const char* content;
  fs::perms perms;
  const char* expected;
  friend void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchFailureTest : public ::testing::TestWithParam<StartFailureCase> {};

// Writes content to a file named chrome and sets exactly perms on it; the launcher's message must
// carry the system's error text after its fixed prefix.
TEST_P(LaunchFailureTest, ReportsTheSystemsReason) {
  const auto& c = GetParam();
  tarnwick::test::TempDir dir;
  auto program = dir.path() / "chrome";
  std::ofstream(program) << c.content;
  fs::permissions(program, c.perms);
  auto s = settings(ProxyRoute::Pac);
  s.custom_chrome_path = program.string();

  EXPECT_EQ(launch_chrome(s, profile_dir(dir.path()), {}), c.expected);
}

// Without execute permission the start fails with EACCES; an executable text file with no #! line
// cannot be loaded and gives ENOEXEC.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailureTest,
    ::testing::Values(
        StartFailureCase{"NotExecutable", "#!/bin/true\n", fs::perms::owner_read | fs::perms::owner_write,
                         "Couldn't launch Chrome: Permission denied"},
        StartFailureCase{"NotAProgram", "plain text, not a program\n", fs::perms::owner_all,
                         "Couldn't launch Chrome: Exec format error"}),
    [](const auto& info) { return std::string(info.param.name); });

// A Chrome that holds its profile keeps the cleaner away until it ends.
TEST_F(LaunchWithFakeChromeTest, TheCleanerWaitsForARunningChrome) {
  fs::create_directories(profile_ / "Default");
  std::ofstream(profile_ / "Default" / "History") << "visited";
  // With the hold file present, the fake Chrome takes SingletonLock before it writes its record,
  // so once the record is read the profile is already held.
  std::ofstream(profile_ / "fake-chrome.hold") << "";
  auto s = settings(ProxyRoute::Pac);
  s.custom_chrome_path = test::fake_chrome_path.string();

  auto record = launch(s);
  ASSERT_TRUE(record);
  auto while_running = clear_profile(profile_);
  // The hold is released before the checks on while_running, so a failed check cannot leave the
  // fake Chrome holding the profile until its two-minute limit.
  fs::remove(profile_ / "fake-chrome.hold");
  ASSERT_TRUE(test::wait_until_gone(record->pid));
  // The fake Chrome removes SingletonLock before it exits, so this second clear finds no lock.
  auto after_exit = clear_profile(profile_);

  ASSERT_TRUE(std::holds_alternative<ClearError>(while_running));
  EXPECT_EQ(std::get<ClearError>(while_running).message, profile_in_use_text);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string_view>>(after_exit));
  // Only Default/History is listed: the fake Chrome's own record and hold files are not browsing
  // data.
  EXPECT_THAT(std::get<std::vector<std::string_view>>(after_exit), ElementsAre("Default/History"));
}

}  // namespace
}  // namespace tarnwick::chrome
