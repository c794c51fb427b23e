// Lookups against the upstream simulator: straight through it, and through a running relay
// that forwards to it.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bandwidth/bandwidth.hpp"
#include "exitcheck/leak.hpp"
#include "exitcheck/lookup.hpp"
#include "exitcheck/support.hpp"
#include "relay/relay.hpp"
#include "session/session.hpp"

namespace tarnwick::exitcheck {
namespace {

using testing::StartsWith;

constexpr std::string_view geo_host = "ip-api.test";
constexpr std::string_view relay_session_id = "345678";

class Simulated : public testing::Test {
 protected:
  // Looks up the exit through the simulator under session_id. A template with an empty host means
  // the default loopback credentials; otherwise the template is used as given.
  std::optional<std::string> exit_of(const test::SimProcess& sim, std::string session_id,
                                     creds::CredsResponse creds_template = {}) {
    auto creds = creds_template.host.empty() ? test::loopback_creds(sim.port()) : std::move(creds_template);
    return runner_.run(exit_ip_through_upstream(runner_.pool(), std::move(creds), std::move(session_id),
                                                test::service(std::string(geo_host))));
  }

  test::Runner runner_;
};

TEST_F(Simulated, DistinctIdentifiersLeaveThroughDistinctExits) {
  test::SimProcess sim;
  const auto first = exit_of(sim, "900009");
  const auto second = exit_of(sim, "100001");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Asking again under 900009 must give the first exit back.
  EXPECT_EQ(exit_of(sim, "900009"), first) << "one identifier keeps its exit";
}

TEST_F(Simulated, SameExitForEverySessionWhenTheUpstreamIgnoresTheSlot) {
  test::SimProcess sim({"--same-exit"});
  const auto first = exit_of(sim, "900009");
  ASSERT_TRUE(first);
  EXPECT_EQ(exit_of(sim, "100001"), first);
}

TEST_F(Simulated, RefusedCredentialsGiveNone) {
  test::SimProcess sim;
  // The wrong password is refused by the simulator, so no exit comes back.
  EXPECT_EQ(exit_of(sim, "900009", test::loopback_creds(sim.port(), "us", "newyork", "wrong")), std::nullopt);
}

TEST_F(Simulated, AHostOtherThanTheServiceIsNotAnswered) {
  // The simulator answers only the host it was started with, and the lookup asks geo_host.
  test::SimProcess sim({"--geo-host", "other.test"});
  EXPECT_EQ(exit_of(sim, "900009"), std::nullopt);
}

// One program run's relay records and a relay started over them, towards the simulator.
class ThroughRelay : public Simulated {
 protected:
  ThroughRelay() {
    // The simulator's account with a de/berlin location and a fixed id, so that a direct lookup
    // under the same id can be compared with what the relay gets.
    session::Session first(std::string(test::sim_user), std::string(test::sim_password), "de", "berlin");
    first.session_id = relay_session_id;
    session_ = session::make_shared_session(std::move(first));
    auto started = runner_.run(
        relay::start(records_, relay::Upstream{"127.0.0.1", sim_.port(), session_}, {}, std::nullopt));
    // Throwing aborts the test; the destructor does not run for an object whose constructor threw,
    // so stop never sees an empty handle_.
    if (!started) throw std::runtime_error("the relay did not start: " + started.error().message());
    handle_ = *started;
  }
  // Stops the relay while records_ and the simulator still exist.
  ~ThroughRelay() override { runner_.run(relay::stop(*handle_)); }

  ExitLookup lookup() {
    return runner_.run(
        lookup_through_relay(runner_.pool(), handle_->port, test::service(std::string(geo_host))));
  }

  // Member order matters: data_dir_ is built before records_, which lives in it, and all members
  // exist before the constructor body starts the relay towards sim_.
  test::SimProcess sim_;
  tarnwick::test::TempDir data_dir_;
  session::SharedSession session_;
  std::shared_ptr<relay::Records> records_ = relay::make_records(data_dir_.path(), {});
  std::optional<relay::RelayHandle> handle_;
};

TEST_F(ThroughRelay, TheExitOfTheCurrentSessionWithItsPlace) {
  const auto result = lookup();
  ASSERT_TRUE(std::holds_alternative<IpApi>(result)) << std::get<LookupError>(result).text;
  const auto& answer = std::get<IpApi>(result);
  EXPECT_EQ(answer.city, "Berlin");
  EXPECT_EQ(answer.region_name, "Berlin");
  EXPECT_EQ(answer.country, "Germany");
  const auto direct =
      exit_of(sim_, std::string(relay_session_id), test::loopback_creds(sim_.port(), "de", "berlin"));
  // direct is an optional, so the comparison also fails when the direct lookup got nothing.
  EXPECT_EQ(answer.query, direct) << "the relay asked under its session's identity";
}

// The relay counts an exchange once it has ended, which may be a moment after the answer.
TEST_F(ThroughRelay, CountedLikeAnyPlainHttpRequest) {
  ASSERT_TRUE(std::holds_alternative<IpApi>(lookup()));
  // Polled, because the relay counts the bytes only once the exchange has ended.
  ASSERT_TRUE(test::eventually([&] { return records_->bandwidth->snapshot().session_bytes > 0; }));
  const auto traffic = records_->meter.snapshot();
  ASSERT_EQ(traffic.domains.size(), 1U);
  EXPECT_EQ(traffic.domains[0].domain, geo_host);
  EXPECT_EQ(traffic.domains[0].requests, 1U);
  // The domain's byte total matches the session total, so this one exchange is all the relay
  // counted.
  EXPECT_EQ(traffic.domains[0].bytes, records_->bandwidth->snapshot().session_bytes);
}

TEST_F(ThroughRelay, OverTheBandwidthLimitTheRelaysRefusalFailsToParse) {
  // Usage recorded past the limit just set makes the relay refuse the request instead of
  // forwarding it.
  records_->bandwidth->set_limits(1, 0);
  records_->bandwidth->record(2 * 1024 * 1024);
  const auto result = lookup();
  ASSERT_TRUE(std::holds_alternative<LookupError>(result));
  // The refusal is not a geolocation answer, so the lookup fails while parsing rather than while
  // connecting.
  EXPECT_THAT(std::get<LookupError>(result).text, StartsWith("exit check parse: "));
  const auto rows = leak_rows(result, "+00:00");
  ASSERT_EQ(rows.size(), 3U);
  // A failed lookup yields three leak rows, the first one marked fail.
  EXPECT_EQ(rows[0].status, LeakStatus::fail);
}

}  // namespace
}  // namespace tarnwick::exitcheck
