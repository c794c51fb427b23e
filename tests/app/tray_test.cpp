#include "app/tray.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "app/relay_control.hpp"
#include "app/session_control.hpp"
#include "app/support.hpp"
#include "bandwidth/bandwidth.hpp"
#include "chrome/profile_cleaner.hpp"
#include "commands/support.hpp"
#include "relay/support/server.hpp"
#include "support/raw_connection.hpp"

namespace tarnwick::app {
namespace {

using test::eventually;
using test::Reply;
using test::TestApp;

using tarnwick::test::RawConnection;

/// Signs in with credentials whose upstream proxy is 127.0.0.1:`upstream_port`.
asio::awaitable<void> sign_in_task(AppState& state, std::uint16_t upstream_port) {
  auto core = co_await state.core_lock.lock();
  new_session_from_credentials(state.core, {"up-user", "up-pass", "127.0.0.1", upstream_port, "us", "newyork"});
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
  /// Signs in; by default towards the discard port, which nothing on these machines serves.
  void sign_in(std::uint16_t upstream_port = 9) { app_.run(sign_in_task(app_.state(), upstream_port)); }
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

/// A worker of the test's own, which the relay can deal connections to and the test can hold:
/// while it is held, nothing on it goes on, and no connection on it can end.
class HeldWorker {
 public:
  HeldWorker() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  /// Lets go and waits for everything on the worker to end.
  ~HeldWorker() {
    let_go();
    work_.reset();
    thread_.join();
  }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  [[nodiscard]] runtime::Executor executor() { return context_.get_executor(); }
  /// Returns once the worker's thread is held, after what was queued before.
  void hold() {
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    asio::post(context_, [holding, released = released_] {
      holding->set_value();
      released.wait();
    });
    held.wait();
  }
  void let_go() {
    if (!let_go_.exchange(true)) release_.set_value();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> let_go_{false};
  std::thread thread_;
};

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

/// A run with tunnels open through it, every other one on a worker that the test holds: while it
/// is held, those tunnels certainly outlast whatever stops the run, and their bytes are counted
/// only once they end.
class OpenTunnels : public RunEvents {
 protected:
  static constexpr std::size_t tunnel_count = 8;
  /// How many runs a test may open.
  static constexpr std::size_t run_count = 2;

  /// Which workers a run's connections go to.
  enum class Workers { held_by_turns, program_only };

  /// Starts the relay and opens the tunnels, each having moved a message of its own both ways.
  /// By default connections go to the held worker and to the program's own workers by turns, the
  /// first to the held one; a run opened while the worker is held keeps off it.
  void open(Workers workers = Workers::held_by_turns) {
    const bool by_turns = workers == Workers::held_by_turns;
    app_.state().workers = [this, by_turns, turn = std::make_shared<std::atomic<unsigned>>(0)] {
      return by_turns && turn->fetch_add(1) % 2 == 0 ? held_.executor() : app_.shell().executor();
    };
    app_.state().self_check_started = true;  // its lookups would dial the upstream as well
    sign_in(upstream_.port());
    const auto started = app_.run(start_relay(app_.state()));
    ASSERT_TRUE(started) << started.error();
    relay_ = started->port.value();
    const std::uint64_t counted_before = month_bytes();
    for (std::size_t i = 0; i < tunnel_count; ++i) {
      auto& tunnel = *tunnels_.emplace_back(std::make_unique<RawConnection>(relay_));
      tunnel.send("CONNECT target.example:443 HTTP/1.1\r\nHost: target.example:443\r\n\r\n");
      ASSERT_EQ(tunnel.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
      const std::string message = std::string(1000 * (i + 1), 'x') + "|";
      tunnel.send(message);
      ASSERT_EQ(tunnel.read_until("|"), message);
      const std::uint64_t both_ways = 2 * message.size();  // once to the upstream, once back
      moved_ += both_ways;
      if (by_turns && i % 2 == 0) held_moved_ += both_ways;
    }
    ASSERT_EQ(month_bytes(), counted_before) << "a tunnel is counted as it ends";
  }

  std::uint64_t month_bytes() { return app_.state().records->bandwidth->snapshot().month_bytes; }

  /// Runs the exit while the worker is held, lets the worker go, and checks that the exit waited
  /// for the held tunnels, returned as they ended and saved every byte the clients moved.
  void exit_while_held() {
    // The exit's bound runs from its start, so an exit that sat the bound out, whatever it waited
    // for, returns no sooner than 5 s after `began`. One that waits for the tunnels returns as
    // they end, moments after the release, which comes a second and a connection attempt after
    // `began`: a deadline a second short of the bound leaves ample room for the one and none
    // for the other.
    const auto began = std::chrono::steady_clock::now();
    auto exiting = std::async(std::launch::async, [this] { exit(); });
    ASSERT_TRUE(eventually([&] { return RawConnection::refused(relay_); })) << "the relay stops";
    // An exit that does not wait for the held tunnels saves and returns in this second; one that
    // waits cannot return while they are held.
    const bool ended_while_held = exiting.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    held_.let_go();
    const bool ended_before_its_bound =
        exiting.wait_until(began + std::chrono::seconds(4)) == std::future_status::ready;
    exiting.get();

    EXPECT_FALSE(ended_while_held) << "the exit ended while connections of a run were still to end";
    EXPECT_TRUE(ended_before_its_bound) << "the exit sat out its bound after the last tunnel ended";
    const auto stats = bandwidth::Stats::parse(test::read_file(app_.stats_file()));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->month_bytes, moved_);
  }

  // An upstream that opens every tunnel it is asked for and echoes what comes through it.
  relay::test::ScriptedServer upstream_{
      std::vector<relay::test::Script>(run_count * tunnel_count, relay::test::tunnel_echo())};
  HeldWorker held_;
  std::vector<std::unique_ptr<RawConnection>> tunnels_;
  std::uint16_t relay_ = 0;
  std::uint64_t moved_ = 0;       // by every tunnel
  std::uint64_t held_moved_ = 0;  // by the tunnels on the held worker
};

// The stop ends with its accept loop, and each connection of the run ends after it, on its own
// worker, recording its tunnel's bytes as it goes: the exit must wait for the held ones before it
// saves.
TEST_F(OpenTunnels, TheEndSavesEveryByteOfTheTunnelsOpenAtTheQuit) {
  ASSERT_NO_FATAL_FAILURE(open());
  held_.hold();
  exit_while_held();
}

/// One of the ways a run is stopped before the quit; returns when that stop has returned.
struct Stopper {
  std::string name;
  void (*stop)(TestApp& app);
};

void PrintTo(const Stopper& stopper, std::ostream* out) { *out << stopper.name; }

void expect_null_answer(const Reply& reply) {
  EXPECT_TRUE(reply.resolved) << reply.json;
  EXPECT_EQ(reply.json, "null");
}

const Stopper stoppers[] = {
    {"relay_stop", [](TestApp& app) { expect_null_answer(commands::test::call(app, "relay_stop")); }},
    {"tray_toggle", [](TestApp& app) { app.run(toggle_relay_task(app.shell().state<AppState>())); }},
    {"sign_out", [](TestApp& app) { expect_null_answer(commands::test::call(app, "gate_sign_out")); }},
};

class StopBeforeTheQuit : public OpenTunnels, public testing::WithParamInterface<Stopper> {};

// A stop never waits for the connections of its run: it returns while the held tunnels cannot
// end, and they are not counted yet.
TEST_P(StopBeforeTheQuit, ReturnsWhileTheTunnelsOfItsRunAreHeld) {
  ASSERT_NO_FATAL_FAILURE(open());
  held_.hold();
  GetParam().stop(app_);
  EXPECT_TRUE(RawConnection::refused(relay_)) << "the relay stopped";
  EXPECT_LE(month_bytes(), moved_ - held_moved_) << "a held tunnel ended";
  EXPECT_FALSE(relay_port());
}

// The run is no longer the current one when the exit comes, and its held tunnels are still to
// end: the exit waits for them all the same.
TEST_P(StopBeforeTheQuit, TheEndJustAfterSavesEveryByteOfItsTunnels) {
  ASSERT_NO_FATAL_FAILURE(open());
  held_.hold();
  GetParam().stop(app_);
  exit_while_held();
}

// The run stopped before is not the last one either: another has started since, with tunnels of
// its own. The exit waits for every run there has been, not only for the last.
TEST_P(StopBeforeTheQuit, TheEndAfterAnotherRunSavesEveryByteOfBothRuns) {
  ASSERT_NO_FATAL_FAILURE(open());
  held_.hold();
  GetParam().stop(app_);
  // The first run's tunnels off the held worker end with its stop; the second run's count starts
  // from theirs.
  ASSERT_TRUE(eventually([&] { return month_bytes() == moved_ - held_moved_; }));
  ASSERT_NO_FATAL_FAILURE(open(Workers::program_only));
  exit_while_held();
}

INSTANTIATE_TEST_SUITE_P(Stoppers, StopBeforeTheQuit, testing::ValuesIn(stoppers),
                         [](const testing::TestParamInfo<Stopper>& info) { return info.param.name; });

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
