/*
 * Checks setup_app through TestApp and HeadlessShell: the directories and start line on a first
 * start, the defaults, the shared records seeded from config.json and stats.json, and the choice
 * of credential source. It also covers the fallbacks when there is no per-user folder, when
 * directories cannot be created and when the tray fails to build. TestApp's callback writes files
 * into the data directory before setup reads them.
 */
#include "app/setup.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/support.hpp"
#include "bandwidth/bandwidth.hpp"
#include "creds/embedded.hpp"
#include "creds/remote.hpp"
#include "settings/config.hpp"

namespace tarnwick::app {
namespace {

using test::Environment;
using test::TestApp;

TEST(Setup, FirstStartCreatesTheDirectoriesAndWritesOnlyTheStartLine) {
  TestApp app;
  const auto data = app.env().data_dir();
  EXPECT_TRUE(std::filesystem::is_directory(data / "logs"));
  EXPECT_EQ(app.state().data_dir, data);
  EXPECT_EQ(app.state().logs_dir, data / "logs");
  EXPECT_NE(app.log_text().find(" INFO tarnwick: Tarnwick starting; app_data=" + data.string() + "\n"),
            std::string::npos)
      << app.log_text();
  // Starting up writes no settings or stats file of its own. Both appear only once something is
  // saved.
  EXPECT_FALSE(std::filesystem::exists(app.config_file()));
  EXPECT_FALSE(std::filesystem::exists(app.stats_file()));
}

TEST(Setup, FirstStartHoldsTheDefaultsAndNobodyIsSignedIn) {
  TestApp app;
  AppState& state = app.state();
  EXPECT_EQ(state.core.config, settings::default_settings());
  EXPECT_FALSE(state.core.creds);
  EXPECT_EQ(state.core.session, nullptr);
  EXPECT_FALSE(state.core.relay);
  EXPECT_FALSE(state.last_port);
  EXPECT_FALSE(state.self_check_started.load());
  EXPECT_FALSE(state.records->lean.enabled.load());
  EXPECT_FALSE(state.clear_on_exit->load());
  EXPECT_EQ(state.records->lean.saved_bytes.load(), 0U);
  EXPECT_EQ(state.records->pac.get(), "");
  EXPECT_EQ(state.records->tunnels.size(), 0U);
  EXPECT_EQ(state.records->bandwidth->snapshot().month_bytes, 0U);
}

TEST(Setup, SeedsTheSharedRecordsFromTheSettingsFile) {
  // Each key here maps to one record checked below. The two limits are given in megabytes.
  TestApp app([](const Environment& env) {
    std::filesystem::create_directories(env.data_dir());
    test::write_file(env.data_dir() / "config.json",
                     R"({"lean_mode":true,"relay_port":40123,"clear_data_on_exit":true,"user_agent":"UA/1",)"
                     R"("ua_rewrite_http":true,"session_limit_mb":2,"month_limit_mb":3})");
  });
  AppState& state = app.state();
  EXPECT_TRUE(state.records->lean.enabled.load());
  EXPECT_TRUE(state.clear_on_exit->load());
  // relay_port becomes last_port, the port tried first.
  EXPECT_EQ(state.last_port, 40123);
  EXPECT_EQ(state.records->live.user_agent(), "UA/1");
  EXPECT_TRUE(state.records->live.rewrite_http());
  const auto counts = state.records->bandwidth->snapshot();
  // Limits given in megabytes are stored in bytes: 2 becomes 2 * bandwidth::mb.
  EXPECT_EQ(counts.session_limit, 2 * bandwidth::mb);
  EXPECT_EQ(counts.month_limit, 3 * bandwidth::mb);
}

// A hand-edited agent with white space of several kinds around it is used trimmed, by the relay
// as by Chrome's switch.
TEST(Setup, AnAgentWithWhiteSpaceAroundItIsUsedTrimmed) {
  TestApp app([](const Environment& env) {
    std::filesystem::create_directories(env.data_dir());
    test::write_file(env.data_dir() / "config.json",
                     R"({"user_agent":"\u2003\t Agent  With  Spaces \u00a0\u3000","ua_rewrite_http":true})");
  });
  // The settings keep the raw text with its em space, tab, no-break space and ideographic space.
  // Only the override the relay uses is trimmed, and the two spaces inside are kept.
  EXPECT_EQ(app.state().core.config.user_agent, "\u2003\t Agent  With  Spaces \u00a0\u3000");
  EXPECT_EQ(app.state().records->live.http_override(), "Agent  With  Spaces");
}

TEST(Setup, AnInvalidSettingsFileGivesTheDefaultsAndStaysAsItWas) {
  // The file is valid JSON, but lean_mode holds a string where a boolean belongs. The whole file
  // is rejected, not just that key.
  constexpr std::string_view broken = R"({"lean_mode":"yes"})";
  TestApp app([&](const Environment& env) {
    std::filesystem::create_directories(env.data_dir());
    test::write_file(env.data_dir() / "config.json", broken);
  });
  EXPECT_EQ(app.state().core.config, settings::default_settings());
  // The rejected file is left byte for byte and is not replaced with the defaults.
  EXPECT_EQ(test::read_file(app.config_file()), broken);
}

struct StatsCase {
  const char* name;
  bool current_month;
  std::uint64_t expected;
};

class SetupStats : public testing::TestWithParam<StatsCase> {};

TEST_P(SetupStats, KeepsTheMonthCountOnlyForTheCurrentMonth) {
  // Any past month key, here 1999-12, drops the stored count to 0. The current month keeps 777.
  const std::string month = GetParam().current_month ? bandwidth::current_month_key() : "1999-12";
  const std::string text = fmt::format(R"({{"month_key":"{}","month_bytes":777}})", month);
  TestApp app([&](const Environment& env) {
    std::filesystem::create_directories(env.data_dir());
    test::write_file(env.data_dir() / "stats.json", text);
  });
  EXPECT_EQ(app.state().records->bandwidth->snapshot().month_bytes, GetParam().expected);
  // In both cases the stats file itself is not rewritten at setup.
  EXPECT_EQ(test::read_file(app.stats_file()), text);
}

// The lambda names each case after its name field, giving test names such as
// Months/SetupStats.KeepsTheMonthCountOnlyForTheCurrentMonth/current.
INSTANTIATE_TEST_SUITE_P(Months, SetupStats,
                         testing::Values(StatsCase{"current", true, 777}, StatsCase{"previous", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SourceCase {
  const char* name;
  std::optional<std::string> value;
  bool embedded;
};

class SetupCredSource : public testing::TestWithParam<SourceCase> {};

TEST_P(SetupCredSource, TheDeveloperFileOnlyForTheExactWord) {
  // The optional value is given to the Environment. Only the exact lowercase word selects the
  // embedded source; any other spelling, surrounding space, an empty value or no value gives the
  // remote one.
  Environment env(GetParam().value);
  shell::HeadlessShell shell(env.data_dir(), 2);
  setup_app(shell);
  const creds::CredSource* source = shell.state<AppState>()->cred_source.get();
  if (GetParam().embedded) {
    const auto* file_source = dynamic_cast<const creds::EmbeddedSource*>(source);
    ASSERT_NE(file_source, nullptr);
    // The embedded source must read the built-in developer credentials file, not some other path.
    EXPECT_EQ(file_source->file(), creds::built_in_dev_creds_path());
  } else {
    EXPECT_NE(dynamic_cast<const creds::RemoteSource*>(source), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Values, SetupCredSource,
                         testing::Values(SourceCase{"exact", "embedded", true},
                                         SourceCase{"capital", "Embedded", false},
                                         SourceCase{"space_before", " embedded", false},
                                         SourceCase{"space_after", "embedded ", false},
                                         SourceCase{"empty", "", false},
                                         SourceCase{"unset", std::nullopt, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Setup, WithoutAPerUserFolderUsesTheTemporaryDirectory) {
  Environment env;
  // TMPDIR points at the test's root, so the fallback directory lands inside it and is easy to
  // check.
  test::ScopedEnv temp("TMPDIR", env.root().string());
  // std::nullopt gives the shell no per-user data folder, which forces the temporary-directory
  // fallback.
  shell::HeadlessShell shell(std::nullopt, 2);
  setup_app(shell);
  EXPECT_EQ(shell.state<AppState>()->data_dir, env.root() / "tarnwick");
  EXPECT_TRUE(std::filesystem::is_directory(env.root() / "tarnwick" / "logs"));
}

TEST(Setup, GoesOnWhenNeitherDirectoryCanBeCreated) {
  Environment env;
  // A plain file as the parent makes creating both the data and logs directories fail.
  test::write_file(env.root() / "a-file", "");
  shell::HeadlessShell shell(env.root() / "a-file" / "data", 2);
  setup_app(shell);
  auto state = shell.state<AppState>();
  ASSERT_NE(state, nullptr);
  // Without a logs directory the log guard stays inactive. Setup still builds state with the
  // defaults and the tray.
  EXPECT_FALSE(state->log_guard.active());
  EXPECT_EQ(state->core.config, settings::default_settings());
  EXPECT_TRUE(shell.tray());
}

TEST(Setup, ATrayThatCannotBeBuiltIsLoggedAndSetUpGoesOn) {
  Environment env;
  shell::HeadlessShell shell(env.data_dir(), 2);
  // fail_tray makes tray building fail with this message. The message should reach the log as a
  // warning.
  shell.fail_tray("no status notifier host");
  setup_app(shell);
  auto state = shell.state<AppState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(shell.tray());
  // Flushing first puts the warning on disk. Every file under logs is read, since the test does
  // not fix the log file's name.
  state->log_guard.flush();
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(env.data_dir() / "logs")) {
    log += test::read_file(entry.path());
  }
  EXPECT_NE(log.find(" WARN tarnwick: failed to build tray: no status notifier host\n"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace tarnwick::app
