// The relay commands against the residential proxy simulator: what the page starts really
// carries traffic under the signed-in session, and the session commands steer it.

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/support.hpp"
#include "support/upstream_sim.hpp"

namespace tarnwick::commands {
namespace {

using app::test::eventually;
using test::call;

// The geolocation service's host as the exit checks ask for it; the simulator answers for it.
constexpr std::string_view geo_host = "ip-api.com";

// The exit address that a plain-HTTP request through the relay leaves from.
std::string exit_ip_through(std::uint16_t relay_port) {
  const std::string command =
      fmt::format("curl -s --max-time 30 --noproxy '' -x http://127.0.0.1:{} 'http://{}/json/?fields=query'",
                  relay_port, geo_host);
  std::string body;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) body.append(buffer, n);
    ::pclose(pipe);
  }
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  return answer.is_object() && answer.contains("query") ? answer["query"].get<std::string>()
                                                        : "none: " + body;
}

class ThroughTheUpstream : public testing::Test {
 protected:
  void SetUp() override {
    app::test::write_file(
        app_.dev_file(),
        fmt::format(
            R"({{"gateUsername":"gate","gatePassword":"Secret pass","username":"acct","password":"pw",)"
            R"("host":"127.0.0.1","port":{},"defaultCountry":"us","defaultGeo":"newyork"}})",
            sim_.port()));
    test::sign_in(app_);
    const auto status = nlohmann::json::parse(call(app_, "relay_start").json);
    ASSERT_EQ(status["running"], true);
    relay_port_ = status["port"].get<std::uint16_t>();
  }

  tarnwick::test::UpstreamSim sim_{{"--geo-host", std::string(geo_host)}};
  test::TestApp app_;
  std::uint16_t relay_port_ = 0;
};

TEST_F(ThroughTheUpstream, TrafficIsCountedAndANewIdentityLeavesFromAnotherExit) {
  const std::string first = exit_ip_through(relay_port_);
  ASSERT_FALSE(first.starts_with("none")) << first;
  EXPECT_EQ(exit_ip_through(relay_port_), first) << "a sticky session keeps its exit";
  EXPECT_GT(app_.state().records->bandwidth->snapshot().session_bytes, 0U);
  EXPECT_NE(app_.state().records->meter.snapshot().domains.size(), 0U);

  ASSERT_TRUE(call(app_, "session_new_identity").resolved);
  EXPECT_NE(exit_ip_through(relay_port_), first);
}

TEST_F(ThroughTheUpstream, ASignInWhileTheRelayRunsDoesNotReachTheRunningRelay) {
  const std::string before = exit_ip_through(relay_port_);
  test::sign_in(app_);  // a new session in the core state; the relay keeps the one it started with
  ASSERT_TRUE(call(app_, "session_new_identity").resolved);
  EXPECT_EQ(exit_ip_through(relay_port_), before);

  ASSERT_EQ(call(app_, "relay_stop").json, "null");
  ASSERT_EQ(nlohmann::json::parse(call(app_, "relay_start").json)["port"], relay_port_);
  EXPECT_NE(exit_ip_through(relay_port_), before);
}

TEST_F(ThroughTheUpstream, TheFirstStartRunsTheSessionSelfCheckOnce) {
  ASSERT_EQ(call(app_, "relay_stop").json, "null");
  ASSERT_TRUE(call(app_, "relay_start").resolved);
  const std::string line = "session self-check OK: distinct session ids gave distinct exit IPs";
  ASSERT_TRUE(eventually([&] { return app_.log_text().find(line) != std::string::npos; })) << app_.log_text();
  const std::string log = app_.log_text();
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

}  // namespace
}  // namespace tarnwick::commands
