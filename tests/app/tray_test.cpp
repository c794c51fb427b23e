#include "app/tray.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/relay_control.hpp"
#include "app/session_control.hpp"
#include "app/support.hpp"
#include "bandwidth/bandwidth.hpp"
#include "chrome/profile_cleaner.hpp"

namespace tarnwick::app {
namespace {

using test::eventually;
using test::TestApp;

asio::awaitable<void> sign_in_task(AppState& state) {
  auto core = co_await state.core_lock.lock();
  new_session_from_credentials(state.core, {"up-user", "up-pass", "127.0.0.1", 9, "us", "newyork"});
}

asio::awaitable<std::optional<std::uint16_t>> relay_port_task(AppState& state) {
  auto core = co_await state.core_lock.lock();
  co_return relay_status_of(state.core).port;
}

asio::awaitable<std::string> slot_task(AppState& state) {
  auto core = co_await state.core_lock.lock();
  auto shared = state.core.session;
  core.release();
  auto guard = co_await shared->lock.lock();
  co_return shared->session.label();
}

class Tray : public testing::Test {
 protected:
  void sign_in() { app_.run(sign_in_task(app_.state())); }
  std::optional<std::uint16_t> relay_port() { return app_.run(relay_port_task(app_.state())); }
  bool log_has(const std::string& line) {
    return eventually([&] { return app_.log_text().find(line) != std::string::npos; });
  }

  TestApp app_;
};

TEST_F(Tray, HasItsTooltipAndFourItemsInOrder) {
  const auto tray = app_.shell().tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Tarnwick");
  const std::vector<std::pair<std::string, std::string>> expected = {{"show", "Show Tarnwick"},
                                                                     {"toggle_relay", "Start / Stop relay"},
                                                                     {"new_identity", "New Identity"},
                                                                     {"quit", "Quit"}};
  ASSERT_EQ(tray->items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tray->items[i].id, expected[i].first);
    EXPECT_EQ(tray->items[i].label, expected[i].second);
  }
}

TEST_F(Tray, ShowBringsTheWindowForwardWhileItExists) {
  const std::vector<std::string> once = {"show", "set_focus"};
  app_.shell().click("show");
  EXPECT_EQ(app_.shell().main_window().requests(), once);
  app_.shell().close_main_window();
  app_.shell().click("show");
  EXPECT_EQ(app_.shell().main_window().requests(), once);
}

TEST_F(Tray, QuitEndsTheLoopWithStatusZero) {
  app_.shell().click("quit");
  EXPECT_EQ(app_.shell().exit_status(), 0);
}

TEST_F(Tray, UnknownAndMisspeltIdsDoNothing) {
  for (const char* id : {"Quit", "show ", "", "toggle-relay"}) app_.shell().click(id);
  EXPECT_FALSE(app_.shell().exit_status());
  EXPECT_TRUE(app_.shell().main_window().requests().empty());
}

TEST_F(Tray, ToggleWhileSignedOutLogsTheRefusalAndStartsNothing) {
  app_.shell().click("toggle_relay");
  EXPECT_TRUE(log_has(" WARN tarnwick: tray relay start failed: Sign in before starting the relay.\n"));
  EXPECT_FALSE(relay_port());
}

TEST_F(Tray, ToggleStartsThenStopsTheRelayAndTheStopSavesTheMonthCount) {
  sign_in();
  app_.shell().click("toggle_relay");
  ASSERT_TRUE(eventually([&] { return relay_port().has_value(); }));
  EXPECT_FALSE(std::filesystem::exists(app_.stats_file()));
  app_.state().records->bandwidth->record(1234);

  app_.shell().click("toggle_relay");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(app_.stats_file()); }));
  EXPECT_FALSE(relay_port());
  EXPECT_EQ(bandwidth::Stats::parse(test::read_file(app_.stats_file()))->month_bytes, 1234U);
}

TEST_F(Tray, NewIdentityChangesTheSlot) {
  sign_in();
  const std::string before = app_.run(slot_task(app_.state()));
  app_.shell().click("new_identity");
  EXPECT_TRUE(eventually([&] { return app_.run(slot_task(app_.state())) != before; }));
}

TEST_F(Tray, NewIdentityWhileSignedOutIsDroppedWithoutAWord) {
  app_.run(new_identity_task(app_.shell().state<AppState>()));
  const std::string log = app_.log_text();
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  EXPECT_EQ(log.find("New Identity"), std::string::npos) << log;
}

class RunEvents : public Tray {
 protected:
  std::filesystem::path profile() const { return app_.env().data_dir() / chrome::profile_folder_name; }
  void add_browsing_data() {
    std::filesystem::create_directories(profile() / "Default" / "Cache");
    test::write_file(profile() / "Default" / "History", "h");
    test::write_file(profile() / "Default" / "Preferences", "{}");
  }
  void exit() { on_run_event(app_.shell(), shell::RunEvent::Exit); }
};

TEST_F(RunEvents, OnlyTheEndOfTheLoopDoesTheExitWork) {
  app_.state().records->bandwidth->record(10);
  app_.state().clear_on_exit->store(true);
  add_browsing_data();
  on_run_event(app_.shell(), shell::RunEvent::Ready);
  on_run_event(app_.shell(), shell::RunEvent::ExitRequested);
  EXPECT_FALSE(std::filesystem::exists(app_.stats_file()));
  EXPECT_TRUE(std::filesystem::exists(profile() / "Default" / "History"));
}

TEST_F(RunEvents, TheEndSavesTheBytesCountedSinceTheLastSave) {
  app_.state().records->bandwidth->record(4096);
  exit();
  const auto stats = bandwidth::Stats::parse(test::read_file(app_.stats_file()));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->month_bytes, 4096U);
  EXPECT_EQ(stats->month_key, bandwidth::current_month_key());
}

TEST_F(RunEvents, WithoutClearOnExitTheProfileStaysAndNothingIsLogged) {
  add_browsing_data();
  exit();
  EXPECT_TRUE(std::filesystem::exists(profile() / "Default" / "History"));
  EXPECT_EQ(app_.log_text().find("clear"), std::string::npos);
}

TEST_F(RunEvents, ClearOnExitWithACleanProfile) {
  app_.state().clear_on_exit->store(true);
  exit();
  EXPECT_NE(app_.log_text().find(" INFO tarnwick: clear-on-exit: nothing to remove\n"), std::string::npos);
}

TEST_F(RunEvents, ClearOnExitSwitchedOnDuringTheRunRemovesTheBrowsingDataAndCountsIt) {
  add_browsing_data();
  app_.state().clear_on_exit->store(true);
  exit();
  EXPECT_FALSE(std::filesystem::exists(profile() / "Default" / "History"));
  EXPECT_FALSE(std::filesystem::exists(profile() / "Default" / "Cache"));
  EXPECT_TRUE(std::filesystem::exists(profile() / "Default" / "Preferences"));
  EXPECT_NE(app_.log_text().find(" INFO tarnwick: cleared browsing data on exit count=2\n"),
            std::string::npos)
      << app_.log_text();
}

TEST_F(RunEvents, ClearOnExitWhileChromeHoldsTheProfileIsSkipped) {
  add_browsing_data();
  std::filesystem::create_symlink("another-host-4242", profile() / "SingletonLock");
  app_.state().clear_on_exit->store(true);
  exit();
  EXPECT_TRUE(std::filesystem::exists(profile() / "Default" / "History"));
  EXPECT_NE(app_.log_text().find(std::string(" WARN tarnwick: clear-on-exit skipped: ") +
                                 std::string(chrome::profile_in_use_text) + "\n"),
            std::string::npos)
      << app_.log_text();
}

TEST(RunLoop, QuitFromTheTrayEndsTheRunWithStatusZeroAfterTheExitWork) {
  test::Environment env;
  shell::HeadlessShell shell(env.data_dir(), 2);
  std::optional<int> status;
  std::thread loop([&] { status = shell.run(setup_app, on_run_event); });
  ASSERT_TRUE(eventually([&] { return shell.tray().has_value(); }));
  shell.state<AppState>()->records->bandwidth->record(99);
  shell.click("quit");
  loop.join();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::filesystem::exists(env.data_dir() / "stats.json"));
}

TEST(RunLoop, ClosingTheWindowEndsTheRun) {
  test::Environment env;
  shell::HeadlessShell shell(env.data_dir(), 2);
  std::vector<shell::RunEvent> events;
  std::thread loop([&] {
    shell.run(setup_app, [&](shell::Shell& s, shell::RunEvent event) {
      events.push_back(event);
      on_run_event(s, event);
    });
  });
  ASSERT_TRUE(eventually([&] { return shell.tray().has_value(); }));
  shell.close_main_window();
  loop.join();
  EXPECT_EQ(events,
            (std::vector{shell::RunEvent::Ready, shell::RunEvent::ExitRequested, shell::RunEvent::Exit}));
}

}  // namespace
}  // namespace tarnwick::app
