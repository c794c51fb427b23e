/*
 * Tests the process-wide logger installed by `init_logging`. Before a handle is active, `enabled`
 * is false and `log` and `emit` neither format nor write. While a handle is active, lines pass the
 * filter taken from TARNWICK_LOG and go into today's daily file under the given directory. When
 * the handle is destroyed, queued lines are written and logging stops. `FormatProbe` counts
 * formatting, which shows that filtered or inactive calls never format their arguments.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "logging/detail/daily_file.hpp"
#include "logging/helpers.hpp"
#include "logging/log.hpp"
#include "json/scratch.hpp"

// Counts how often the logger turns it into text.
struct FormatProbe {};
// Reset in `SetUp`. Each test that reads it expects zero, so every call given a probe must be
// refused before its arguments are formatted.
std::atomic<int> probe_formats{0};

template <>
struct fmt::formatter<FormatProbe> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(FormatProbe, Ctx& ctx) const {
    // Counts each time fmt actually turns a probe into text.
    ++probe_formats;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace tarnwick::logging {
namespace {

using test::read_file;

class InitLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { probe_formats = 0; }

  // The content of the one file of the day; the day is read on both sides of the test so that
  // a run across midnight still finds it.
  std::string todays_log() const {
    // Expects exactly one log file. `started_` and `today()` are both accepted, so a run that
    // crosses UTC midnight still passes.
    const auto names = test::names_in(logs());
    EXPECT_EQ(names.size(), 1U);
    // An empty result lets the failed size expectation report itself instead of dereferencing an
    // empty set.
    if (names.empty()) return {};
    const auto name = *names.begin();
    EXPECT_TRUE(name == log_file_name(started_) || name == log_file_name(today())) << name;
    return read_file(logs() / name);
  }

  static std::chrono::sys_days today() {
    return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  }

  std::filesystem::path logs() const { return temp_.path() / "data" / "logs"; }

  tarnwick::test::TempDir temp_;
  // Taken when the fixture is built, before the test runs, as the earlier of the two days
  // `todays_log` accepts.
  std::chrono::sys_days started_ = today();
};

TEST_F(InitLoggingTest, BeforeInitNothingPassesAndNothingIsFormatted) {
  EXPECT_FALSE(enabled(Level::Error, "tarnwick"));
  log(Level::Error, "tarnwick", {}, "lost: {}", FormatProbe{});
  emit(Level::Error, "tarnwick", "lost", {});
  EXPECT_EQ(probe_formats, 0);
}

TEST_F(InitLoggingTest, DefaultFilterWritesInfoButNoDebug) {
  // `nullopt` unsets the variable, so the default directives apply.
  const test::ScopedEnv env("TARNWICK_LOG", std::nullopt);
  {
    const auto handle = init_logging(logs());
    ASSERT_TRUE(handle.active());
    log(Level::Info, "tarnwick", {}, "Tarnwick starting; app_data={}", "/data");
    log(Level::Debug, "tarnwick::relay", {}, "connection ended: {}", FormatProbe{});
    log(Level::Warn, "gtk", {}, "a platform warning");
    log(Level::Info, "gtk", {}, "a platform notice");
    log(Level::Info, "tarnwick::relay", {{"port", std::uint64_t{41234}}}, "relay stopped");
    handle.flush();
    EXPECT_EQ(probe_formats, 0);
  }
  const auto content = todays_log();
  // "Z" ends the UTC timestamp, and " INFO" shows the level padded to five characters.
  EXPECT_NE(content.find("Z  INFO tarnwick: Tarnwick starting; app_data=/data\n"), std::string::npos)
      << content;
  EXPECT_NE(content.find("Z  WARN gtk: a platform warning\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Z  INFO tarnwick::relay: relay stopped port=41234\n"), std::string::npos)
      << content;
  EXPECT_EQ(content.find("DEBUG"), std::string::npos) << content;
  EXPECT_EQ(content.find("notice"), std::string::npos) << content;
}

TEST_F(InitLoggingTest, ProgramDebugLeavesOtherTargetsOut) {
  const test::ScopedEnv env("TARNWICK_LOG", "tarnwick=debug");
  {
    const auto handle = init_logging(logs());
    log(Level::Debug, "tarnwick::relay::proxy", {{"target", std::string_view{"example.com:443"}}},
        "tunnel closed");
    log(Level::Error, "gtk", {}, "a platform error");
    handle.flush();
  }
  const auto content = todays_log();
  EXPECT_NE(content.find("Z DEBUG tarnwick::relay::proxy: tunnel closed target=example.com:443\n"),
            std::string::npos)
      << content;
  EXPECT_EQ(content.find("gtk"), std::string::npos) << content;
}

// An empty value passes nothing, yet the handle is active and today's file is still created,
// empty.
TEST_F(InitLoggingTest, EmptyValueCreatesTheFileAndLeavesItEmpty) {
  const test::ScopedEnv env("TARNWICK_LOG", "");
  {
    const auto handle = init_logging(logs());
    ASSERT_TRUE(handle.active());
    EXPECT_FALSE(enabled(Level::Error, "tarnwick"));
    log(Level::Error, "tarnwick", {}, "{}", FormatProbe{});
    handle.flush();
  }
  EXPECT_EQ(todays_log(), "");
  EXPECT_EQ(probe_formats, 0);
}

TEST_F(InitLoggingTest, TwoStartsOnTheSameDayAppendToOneFile) {
  const test::ScopedEnv env("TARNWICK_LOG", std::nullopt);
  for (const auto* run : {"first", "second"}) {
    const auto handle = init_logging(logs());
    ASSERT_TRUE(handle.active());
    log(Level::Info, "tarnwick", {}, "{} run", run);
  }
  const auto content = todays_log();
  const auto first = content.find("first run\n");
  EXPECT_NE(first, std::string::npos) << content;
  EXPECT_NE(content.find("second run\n", first), std::string::npos) << content;
}

// Destroying the handle at the end of the block drains the queue, so the last line, count=999, is
// in the file. After that, `enabled` is false and a new line is dropped.
TEST_F(InitLoggingTest, LoggingEndsWithTheHandleAfterWritingWhatWasQueued) {
  const test::ScopedEnv env("TARNWICK_LOG", std::nullopt);
  {
    const auto handle = init_logging(logs());
    for (int i = 0; i < 1000; ++i) log(Level::Info, "tarnwick", {{"count", std::uint64_t(i)}}, "exit work");
  }
  EXPECT_FALSE(enabled(Level::Error, "tarnwick"));
  log(Level::Error, "tarnwick", {}, "after the end");
  const auto content = todays_log();
  EXPECT_NE(content.find("exit work count=999\n"), std::string::npos);
  EXPECT_EQ(content.find("after the end"), std::string::npos);
}

// A second init while the first handle lives returns an inactive handle and does not create its
// directory. Lines keep going to the first logger.
TEST_F(InitLoggingTest, SecondInitWhileInstalledKeepsTheFirstLogger) {
  const test::ScopedEnv env("TARNWICK_LOG", std::nullopt);
  const auto handle = init_logging(logs());
  const auto second = init_logging(temp_.path() / "elsewhere");
  EXPECT_FALSE(second.active());
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / "elsewhere"));
  log(Level::Info, "tarnwick", {}, "still here");
  handle.flush();
  EXPECT_NE(todays_log().find("still here\n"), std::string::npos);
}

// A plain file at "data" keeps the logs directory from being created, so the handle is inactive
// and nothing is formatted.
TEST_F(InitLoggingTest, UnopenableDirectoryMeansLoggingGoesNowhere) {
  std::ofstream(temp_.path() / "data") << "a file where the data directory should be";
  const auto handle = init_logging(logs());
  EXPECT_FALSE(handle.active());
  EXPECT_FALSE(enabled(Level::Error, "tarnwick"));
  log(Level::Error, "tarnwick", {}, "{}", FormatProbe{});
  handle.flush();
  EXPECT_EQ(probe_formats, 0);
}

}  // namespace
}  // namespace tarnwick::logging
