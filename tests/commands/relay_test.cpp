/*
 * Tests the relay commands relay_start, relay_stop and relay_status. It checks the refusal when
 * signed out, the reported address, the PAC script served over HTTP, the reset of the session byte
 * count, and which saves each command writes. A start reuses the remembered port. Two tests drive
 * the shared start routine directly: one pauses it through a hook to show a rule change during the
 * start still reaches the served script. The other overlaps page, tray and sign-out calls and
 * checks that at most one relay listens and the status agrees.
 */
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/detail/relay_start.hpp"
#include "app/tray.hpp"
#include "commands/support.hpp"
#include "pac/pac.hpp"
#include "runtime/cancel_token.hpp"
#include "support/reserved_port.hpp"

namespace tarnwick::commands {
namespace {

using app::test::own_listening_ports;
using app::test::read_file;
using test::call;
using test::Reply;

// The status answer when no relay runs.
constexpr std::string_view stopped = R"({"running":false,"port":null,"address":null})";

// The running status reports the port twice: as a number and inside the loopback address.
std::string running_at(std::uint16_t port) {
  return fmt::format(R"({{"running":true,"port":{},"address":"http://127.0.0.1:{}"}})", port, port);
}

// What curl fetches from 127.0.0.1 (never through a proxy of the environment).
std::string curl_get(const std::string& url) {
  // --noproxy '*' keeps proxy settings in the environment from intercepting the loopback request;
  // --max-time bounds a hung relay.
  const std::string command = "curl -s --noproxy '*' --max-time 30 '" + url + "'";
  std::string body;
  // If the pipe cannot be opened the body stays empty, which makes the later content checks fail.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) body.append(buffer, n);
    ::pclose(pipe);
  }
  return body;
}

class Relay : public testing::Test {
 protected:
  // Returns the port from the start's answer; a refused start also fails the test through the
  // expectation.
  std::uint16_t start() {
    const Reply reply = call(app_, "relay_start");
    EXPECT_TRUE(reply.resolved) << reply.json;
    return nlohmann::json::parse(reply.json)["port"].get<std::uint16_t>();
  }
  // The byte count of the current relay run, which a fresh start resets.
  std::uint64_t run_bytes() { return app_.state().records->bandwidth->snapshot().session_bytes; }

  test::TestApp app_;
};

TEST_F(Relay, SignedOutTheStartIsRefusedAndNothingIsTouched) {
  // Bytes recorded before the refused start must still be there afterwards.
  app_.state().records->bandwidth->record(5);
  EXPECT_EQ(call(app_, "relay_status").json, stopped);
  const Reply reply = call(app_, "relay_start");
  EXPECT_FALSE(reply.resolved);
  EXPECT_EQ(reply.json, R"("Sign in before starting the relay.")");
  EXPECT_EQ(run_bytes(), 5U);
  EXPECT_FALSE(std::filesystem::exists(app_.config_file()));
  EXPECT_FALSE(std::filesystem::exists(app_.stats_file()));
  EXPECT_TRUE(own_listening_ports().empty());
}

TEST_F(Relay, StartAnswersItsAddressServesThePacAndRemembersThePort) {
  test::sign_in(app_);
  app_.state().records->bandwidth->record(50);
  const Reply reply = call(app_, "relay_start");
  ASSERT_TRUE(reply.resolved) << reply.json;
  const auto port = nlohmann::json::parse(reply.json)["port"].get<std::uint16_t>();
  EXPECT_EQ(reply.json, running_at(port));
  EXPECT_EQ(call(app_, "relay_status").json, running_at(port));
  // The 50 bytes recorded before the start were reset by it.
  EXPECT_EQ(run_bytes(), 0U);
  // Exactly one socket of this process listens, on the reported port.
  EXPECT_EQ(own_listening_ports(), std::multiset<std::uint16_t>{port});
  EXPECT_EQ(app_.state().last_port, port);
  EXPECT_EQ(nlohmann::json::parse(read_file(app_.config_file()))["relay_port"], port);
  EXPECT_TRUE(app_.state().self_check_started.load());
  const std::string pac = curl_get(fmt::format("http://127.0.0.1:{}/proxy.pac", port));
  EXPECT_NE(pac.find(fmt::format("PROXY 127.0.0.1:{}", port)), std::string::npos) << pac;
}

TEST_F(Relay, ASecondStartAnswersTheSameStatusAndKeepsTheRunCount) {
  test::sign_in(app_);
  const std::uint16_t port = start();
  // Recorded after the first start, these bytes survive the second start, so only a real start
  // resets the count.
  app_.state().records->bandwidth->record(100);
  EXPECT_EQ(call(app_, "relay_start").json, running_at(port));
  EXPECT_EQ(run_bytes(), 100U);
  EXPECT_EQ(own_listening_ports().size(), 1U);
}

TEST(RelayPort, AStartOnTheRememberedPortLeavesTheSettingsFileAlone) {
  // Held until the relay binds it: a port that was merely free could be taken meanwhile.
  const tarnwick::test::ReservedPort reserved;
  const std::uint16_t remembered = reserved.port();
  // The settings file is seeded before the app starts so the remembered port is loaded from it.
  const std::string settings = fmt::format(R"({{"relay_port":{}}})", remembered);
  test::TestApp app([&](const app::test::Environment& env) {
    std::filesystem::create_directories(env.data_dir());
    app::test::write_file(env.data_dir() / "config.json", settings);
  });
  test::sign_in(app);
  std::filesystem::remove(app.config_file());  // the sign-in saved; only a new save recreates it
  EXPECT_EQ(call(app, "relay_start").json, running_at(remembered));
  // The port equals the remembered one, so the start writes no settings.
  EXPECT_FALSE(std::filesystem::exists(app.config_file()));
}

TEST_F(Relay, StopAnswersNullFreesThePortAndSavesTheMonthCount) {
  test::sign_in(app_);
  const std::uint16_t port = start();
  app_.state().records->bandwidth->record(321);
  const Reply reply = call(app_, "relay_stop");
  EXPECT_TRUE(reply.resolved);
  EXPECT_EQ(reply.json, "null");
  EXPECT_EQ(call(app_, "relay_status").json, stopped);
  EXPECT_TRUE(app::test::nobody_listens_on(port));
  // The stop writes the month's byte count to the stats file.
  EXPECT_EQ(nlohmann::json::parse(read_file(app_.stats_file()))["month_bytes"], 321);
}

TEST_F(Relay, StopWhileStoppedStillSavesTheMonthCount) {
  EXPECT_EQ(call(app_, "relay_stop").json, "null");
  EXPECT_TRUE(std::filesystem::exists(app_.stats_file()));
}

TEST_F(Relay, ARestartTakesThePreviousPortAgain) {
  test::sign_in(app_);
  const std::uint16_t first = start();
  ASSERT_EQ(call(app_, "relay_stop").json, "null");
  // The second start binds the port remembered from the first.
  EXPECT_EQ(start(), first);
  EXPECT_TRUE(app_.state().self_check_started.load());
}

// A rule change that lands after the start built its script but before it recorded its relay
// finds no relay and builds nothing itself; the start must then serve the changed rules.
TEST_F(Relay, ARuleChangeWhileTheStartRecordsItsRelayReachesTheServedScript) {
  test::sign_in(app_);
  auto state = app_.shell().state<app::AppState>();
  // Set once the start reaches the hook, so the test knows the start is paused there.
  std::promise<void> held;
  const runtime::CancelToken release;
  // The hook blocks the start on the token until the test cancels it. Cancelling here serves as
  // the release signal, not as an abort.
  auto between = [&held, &release]() -> asio::awaitable<void> {
    held.set_value();
    co_await release.wait();
  };
  // Runs the start routine on a strand of the shell's executor; the future yields its outcome once
  // it finishes.
  auto started = asio::co_spawn(asio::make_strand(app_.shell().executor()),
                                app::detail::start_relay(*state, between), asio::use_future);
  ASSERT_EQ(held.get_future().wait_for(app::test::patience), std::future_status::ready);

  const Reply changed =
      call(app_, "set_rules",
           R"({"rules":[{"id":"late","pattern":"late.example","target":"proxy","enabled":true}]})");
  ASSERT_TRUE(changed.resolved) << changed.json;
  release.cancel();
  ASSERT_EQ(started.wait_for(app::test::patience), std::future_status::ready);
  const auto outcome = started.get();
  ASSERT_TRUE(outcome.has_value());
  // The outcome carries the bound port, used below to fetch and rebuild the script.
  const std::uint16_t port = *outcome.value().port;

  const std::string served = curl_get(fmt::format("http://127.0.0.1:{}/proxy.pac", port));
  const std::vector<settings::Rule> late{{"late", "late.example", settings::RuleTarget::proxy, true}};
  // The served script must match exactly a script built from the late rules with direct as the
  // default target and the relay's own port.
  EXPECT_EQ(served, pac::build_script(late, settings::RuleTarget::direct, port));
  EXPECT_EQ(call(app_, "relay_status").json, running_at(port));
}

// Starts and stops from the page, the tray and a sign-out, all at once: one runs at a time, so
// whatever order they run in, at most one relay listens and the status tells which.
TEST_F(Relay, OverlappingStartsAndStopsLeaveAtMostOneRelayAndAConsistentStatus) {
  test::sign_in(app_);
  auto state = app_.shell().state<app::AppState>();
  // Six rounds of thirty calls: every third is a stop and the rest are starts. Every fifth
  // iteration also runs a tray toggle.
  for (int round = 0; round < 6; ++round) {
    std::vector<std::future<std::pair<bool, std::string>>> answers;
    std::vector<std::future<void>> toggles;
    for (int i = 0; i < 30; ++i) {
      const char* name = i % 3 == 0 ? "relay_stop" : "relay_start";
      // Only the last round includes a sign-out.
      if (round == 5 && i == 15) name = "gate_sign_out";
      auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
      answers.push_back(promise->get_future());
      ASSERT_TRUE(dispatch(app_.shell(), {name, "{}", [promise](bool ok, std::string json) {
                                            promise->set_value({ok, std::move(json)});
                                          }}));
      if (i % 5 == 0) {
        toggles.push_back(asio::co_spawn(asio::make_strand(app_.shell().executor()),
                                         app::toggle_relay_task(state), asio::use_future));
      }
    }
    // All answers and toggles must finish before the state is checked, so nothing is still
    // changing it.
    for (auto& answer : answers) ASSERT_EQ(answer.wait_for(app::test::patience), std::future_status::ready);
    for (auto& toggle : toggles) ASSERT_EQ(toggle.wait_for(app::test::patience), std::future_status::ready);

    const auto status = nlohmann::json::parse(call(app_, "relay_status").json);
    const auto listening = own_listening_ports();
    // If the status says running, exactly its port listens; otherwise nothing does.
    if (status["running"] == true) {
      EXPECT_EQ(listening, std::multiset<std::uint16_t>{status["port"].get<std::uint16_t>()}) << round;
    } else {
      EXPECT_TRUE(listening.empty()) << round;
    }
  }
  // A final stop must leave no listening socket, whatever the rounds ended with.
  EXPECT_EQ(call(app_, "relay_stop").json, "null");
  EXPECT_TRUE(own_listening_ports().empty());
}

}  // namespace
}  // namespace tarnwick::commands
