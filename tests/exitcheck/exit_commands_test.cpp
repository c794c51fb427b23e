// relay_exit_info and leak_check through the dispatcher, on a program set up on the headless
// shell that signs in to an upstream on 127.0.0.1 and runs its relay towards it.

#include <future>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support.hpp"
#include "exitcheck/lookup.hpp"
#include "exitcheck/support.hpp"

namespace tarnwick::commands {
namespace {

using app::test::ScopedEnv;
using exitcheck::test::dns_text;
using exitcheck::test::http_reply;
using exitcheck::test::Reply;
using exitcheck::test::ScriptedServer;
using exitcheck::test::SimProcess;
using exitcheck::test::webrtc_text;
using test::call;
using testing::HasSubstr;
using testing::StartsWith;

// The program asks its built-in service host; only the simulator ever sees that name.
std::string geo_host() { return exitcheck::relay_lookup_service().host; }

// One TestApp per test; started_ is set only once relay_start has resolved, so the destructor
// knows whether there is a self-check to wait for.
class ExitCommands : public testing::Test {
 protected:
  ~ExitCommands() override {
    // The self-check of a started relay must be over before the program goes.
    if (!started_) return;
    // eventually polls the log until the self-check line shows up, and the expectation fails if it
    // never does.
    EXPECT_TRUE(app::test::eventually(
        [&] { return app_.log_text().find("session self-check") != std::string::npos; }));
  }

  // Signs in to the upstream at `port` under the simulator's account and starts the relay.
  void start_relay_towards(std::uint16_t port) {
    app::test::write_file(
        app_.dev_file(),
        fmt::format(R"({{"gateUsername":"gate","gatePassword":"Secret pass","username":"acct",)"
                    R"("password":"pw","host":"127.0.0.1","port":{},"defaultCountry":"us",)"
                    R"("defaultGeo":"newyork"}})",
                    port));
    test::sign_in(app_);
    const auto reply = call(app_, "relay_start");
    // An ASSERT inside a void helper only returns from the helper, so started_ stays false when
    // relay_start is rejected.
    ASSERT_TRUE(reply.resolved) << reply.json;
    started_ = true;
  }

  // The exit that the upstream gives the relay's current session.
  std::optional<std::string> current_exit(std::uint16_t upstream_port) {
    // Asks the upstream directly, using the relay's current slot as the session id, for the exit
    // that relay_exit_info should report.
    const auto slot = nlohmann::json::parse(call(app_, "session_state").json)["slot"].get<std::string>();
    return app_.run(exitcheck::exit_ip_through_upstream(*app_.state().blocking,
                                                        exitcheck::test::loopback_creds(upstream_port), slot,
                                                        {geo_host(), exitcheck::test::patience}));
  }

  // Reaches the relay's limit, so that it refuses every request with an empty 503.
  void exhaust_bandwidth() {
    // Lowers the limits, then records 2,097,152 bytes (2 × 1024 × 1024), so the recorded use is
    // past the limit.
    app_.state().records->bandwidth->set_limits(1, 0);
    app_.state().records->bandwidth->record(2 * 1024 * 1024);
  }

  test::TestApp app_;
  bool started_ = false;
};

// Both commands are tried before any start and again after relay_stop, and both refuse with the
// same texts each time.
TEST_F(ExitCommands, WithoutARelayBothRefuseAndSendNothing) {
  EXPECT_EQ(call(app_, "relay_exit_info").json, R"("Relay isn't running.")");
  EXPECT_EQ(call(app_, "leak_check").json, R"("Start the relay before running the leak check.")");
  SimProcess sim({"--geo-host", geo_host()});
  start_relay_towards(sim.port());
  ASSERT_TRUE(call(app_, "relay_stop").resolved);
  const auto exit_info = call(app_, "relay_exit_info");
  const auto leak = call(app_, "leak_check");
  EXPECT_FALSE(exit_info.resolved);
  EXPECT_EQ(exit_info.json, R"("Relay isn't running.")");
  EXPECT_FALSE(leak.resolved);
  EXPECT_EQ(leak.json, R"("Start the relay before running the leak check.")");
  // A total of zero requests shows that neither refusal sent anything through the relay.
  EXPECT_EQ(app_.state().records->meter.snapshot().total_requests, 0U);
}

// The expected location is the simulator's answer for the account set up in start_relay_towards.
TEST_F(ExitCommands, ExitInfoOfTheRunningRelaysSession) {
  SimProcess sim({"--geo-host", geo_host()});
  start_relay_towards(sim.port());
  const auto exit = current_exit(sim.port());
  ASSERT_TRUE(exit);
  const auto reply = call(app_, "relay_exit_info");
  ASSERT_TRUE(reply.resolved) << reply.json;
  EXPECT_EQ(
      reply.json,
      fmt::format(R"({{"ip":"{}","city":"New York","region":"New York","country":"United States"}})", *exit));
}

TEST_F(ExitCommands, LeakCheckAnswersFourRows) {
  // A fixed TZ makes the timezone row read "+05:30" on any machine.
  ScopedEnv zone("TZ", "IST-5:30");
  SimProcess sim({"--geo-host", geo_host()});
  start_relay_towards(sim.port());
  const auto exit = current_exit(sim.port());
  ASSERT_TRUE(exit);
  const auto reply = call(app_, "leak_check");
  ASSERT_TRUE(reply.resolved) << reply.json;
  const auto expected = nlohmann::ordered_json::array({
      {{"id", "exit_ip"},
       {"label", "Exit IP & location"},
       {"status", "ok"},
       {"detail", *exit + " — New York, New York, United States"}},
      {{"id", "timezone"},
       {"label", "Timezone vs exit"},
       {"status", "info"},
       {"detail",
        "System timezone offset +05:30; exit region New York. A mismatch is a fingerprinting signal — "
        "Chrome does not spoof timezone."}},
      {{"id", "webrtc"}, {"label", "WebRTC leak protection"}, {"status", "ok"}, {"detail", webrtc_text}},
      {{"id", "dns"}, {"label", "DNS resolution"}, {"status", "ok"}, {"detail", dns_text}},
  });
  // ordered_json keeps keys in insertion order, so comparing the dumped text also checks the key
  // order and the compact form.
  EXPECT_EQ(reply.json, expected.dump());
}

// With the bandwidth spent, the relay answers an empty 503, which the lookup reports as a parse
// error.
TEST_F(ExitCommands, AFailedLookupRejectsExitInfoAndLeavesThreeLeakRows) {
  SimProcess sim({"--geo-host", geo_host()});
  start_relay_towards(sim.port());
  exhaust_bandwidth();
  const auto exit_info = call(app_, "relay_exit_info");
  EXPECT_FALSE(exit_info.resolved);
  EXPECT_THAT(exit_info.json, StartsWith(R"("exit check parse: )"));
  const auto leak = call(app_, "leak_check");
  ASSERT_TRUE(leak.resolved) << leak.json;
  const auto rows = nlohmann::json::parse(leak.json);
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0]["id"], "exit_ip");
  EXPECT_EQ(rows[0]["status"], "fail");
  // The row's detail is dumped back to a JSON string so it can be compared with the rejected
  // reply's JSON text; the timezone row is missing after a failure.
  EXPECT_EQ(nlohmann::json(rows[0]["detail"]).dump(), exit_info.json);
  EXPECT_EQ(rows[1]["id"], "webrtc");
  EXPECT_EQ(rows[2]["id"], "dns");
}

// The lookup waits on an upstream that answers only when told; the status poll must not wait.
TEST_F(ExitCommands, OtherCommandsAreAnsweredWhileALookupWaits) {
  // Only the lookup's request, recognised by its fields list, gets the held reply that release()
  // lets out later; every other request gets a 404.
  ScriptedServer upstream([](std::string_view head) {
    if (head.find("fields=query,city") != std::string_view::npos) {
      return Reply{http_reply("200 OK", R"({"query":"192.0.2.77"})"), false, true};
    }
    return Reply{http_reply("404 Not Found", "")};
  });
  start_relay_towards(upstream.port());
  // The promise sits behind a shared_ptr because dispatch keeps a copy of the callback, and each
  // copy must reach the same promise.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto exit_info = answer->get_future();
  ASSERT_TRUE(dispatch(app_.shell(), {"relay_exit_info", "{}", [answer](bool, std::string json) {
                                        answer->set_value(std::move(json));
                                      }}));
  // Waits until the upstream has seen the lookup, so relay_status is asked while that lookup is
  // still in flight.
  ASSERT_TRUE(app::test::eventually([&] {
    for (const auto& head : upstream.heads()) {
      if (head.find("fields=query,city") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_THAT(call(app_, "relay_status").json, HasSubstr(R"("running":true)"));
  upstream.release();
  ASSERT_EQ(exit_info.wait_for(exitcheck::test::patience), std::future_status::ready);
  // The held answer only carries "query", so city, region and country come out as null.
  EXPECT_EQ(exit_info.get(), R"({"ip":"192.0.2.77","city":null,"region":null,"country":null})");
}

// The log line is matched together with its level and target prefix.
TEST_F(ExitCommands, TheFirstRelayStartRunsTheSelfCheck) {
  SimProcess sim({"--geo-host", geo_host()});
  start_relay_towards(sim.port());
  EXPECT_TRUE(app::test::eventually([&] {
    return app_.log_text().find(
               " INFO tarnwick::commands: session self-check OK: distinct session ids gave "
               "distinct exit IPs (") != std::string::npos;
  }));
}

}  // namespace
}  // namespace tarnwick::commands
