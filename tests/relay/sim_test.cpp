// curl through the relay to the residential proxy simulator (tools/upstream-sim), end to end.

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/support/curl.hpp"
#include "relay/support/rig.hpp"
#include "relay/support/server.hpp"
#include "support/upstream_sim.hpp"

namespace tarnwick::relay::test {
namespace {

/// The simulator as a child process, accepting the rig's account; stopped on destruction.
class Simulator : public tarnwick::test::UpstreamSim {
 public:
  // The rig's account and a thread count come first and the test's extra options are appended
  // after them, so every simulator accepts the same credentials.
  explicit Simulator(std::vector<std::string> extra) : UpstreamSim(with_rig_account(std::move(extra))) {}

 private:
  static std::vector<std::string> with_rig_account(std::vector<std::string> extra) {
    std::vector<std::string> args{"--user", "alice", "--password", "secret", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

class RelaySimTest : public testing::Test {
 protected:
  /// The exit address the geolocation service reports through the relay.
  CurlResult exit_address() {
    // Only the query field is requested, so a good reply is one JSON object beginning with
    // {"query":" that holds the exit address, and two replies can be compared as plain strings.
    return curl(fmt::format("-x http://127.0.0.1:{} 'http://ip-api.test/json/?fields=query'", rig.port()));
  }

  RelayRig rig;
};

TEST_F(RelaySimTest, ANewIdentityLeavesFromAnotherExit) {
  const Simulator sim({});
  rig.start(sim.port());
  const auto first = exit_address();
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_TRUE(first.out.starts_with(R"({"query":")")) << first.out;
  EXPECT_EQ(exit_address().out, first.out) << "one session keeps its exit";

  // Regenerating the session's identity between requests is what the test expects to move traffic
  // to a different exit.
  rig.with_session([](session::Session& s) { s.regenerate(); });
  const auto second = exit_address();
  EXPECT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out, first.out);
  // Three exit_address calls were made, so the meter is expected to reach three requests;
  // eventually polls for this rather than reading the count once.
  EXPECT_TRUE(eventually([&] { return rig.records->meter.snapshot().total_requests == 3; }));
}

TEST_F(RelaySimTest, TunnelsThroughAFirst407WithANewIdentity) {
  const std::string page = "behind the simulator";
  ScriptedServer site({answer_and_close(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(), page))});
  // The simulator is told to fail the first authentication, so the tunnel can only succeed if the
  // relay tries again, and the session id is expected to change.
  const Simulator sim({"--fail-first-auth", "1"});
  rig.start(sim.port());
  const auto got =
      curl(fmt::format("--proxytunnel -x http://127.0.0.1:{} http://127.0.0.1:{}/", rig.port(), site.port()));
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, page);
  EXPECT_NE(rig.session_id(), first_session_id);
  // The whole tunnel, failed first attempt included, is expected to count as one request.
  EXPECT_TRUE(eventually([&] { return rig.records->meter.snapshot().total_requests == 1; }));
}

TEST_F(RelaySimTest, RelaysTheSimulatorsRefusal) {
  const Simulator sim({"--refuse", "403"});
  rig.start(sim.port());
  auto client = rig.dial();
  client.send(connect_head("127.0.0.1:9"));
  // With the simulator told to refuse with 403, the client must get exactly the relay's
  // connect_refused bytes, read until the connection ends or the time limit passes.
  EXPECT_EQ(client.read_to_end().bytes, replies::connect_refused);
}

}  // namespace
}  // namespace tarnwick::relay::test
