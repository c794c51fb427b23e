// Lookups against scripted peers on 127.0.0.1: what is sent, and how each answer is read.

#include "exitcheck/lookup.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/reserved_port.hpp"
#include "exitcheck/support.hpp"
#include "session/session.hpp"

namespace tarnwick::exitcheck {
namespace {

using tarnwick::test::ReservedPort;
using test::http_reply;
using test::Reply;
using test::ScriptedServer;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The name only travels in the request line and Host header sent to a scripted local peer, so it
// is never resolved.
constexpr std::string_view host = "geo.test";
// The text for a failure before a complete response head arrives: refused connection, timeout, or
// a reply that is not HTTP.
constexpr std::string_view unreachable = "Couldn't reach the internet through the relay.";
constexpr std::string_view full_body =
    R"({"query":"198.51.100.7","city":"Berlin","regionName":"Berlin","country":"Germany"})";

// Turns either outcome into one string so cases compare a single value: the error text as is, or
// "answer " followed by the exit info's JSON.
std::string text_of(const ExitLookup& lookup) {
  if (const auto* error = std::get_if<LookupError>(&lookup)) return error->text;
  return "answer " + exit_info(std::get<IpApi>(lookup)).to_json();
}

class Lookup : public testing::Test {
 protected:
  // Both helpers run the lookup coroutine to completion on runner_; unless told otherwise they
  // wait test::patience, and the upstream one uses session id "900009".
  ExitLookup through_relay(std::uint16_t port, std::chrono::milliseconds timeout = test::patience) {
    return runner_.run(lookup_through_relay(runner_.pool(), port, test::service(std::string(host), timeout)));
  }
  std::optional<std::string> through_upstream(std::uint16_t port, std::string session_id = "900009",
                                              std::chrono::milliseconds timeout = test::patience) {
    return runner_.run(exit_ip_through_upstream(runner_.pool(), test::loopback_creds(port),
                                                std::move(session_id),
                                                test::service(std::string(host), timeout)));
  }

  test::Runner runner_;
};

// The outcome is discarded because only the head sent through the relay is checked here.
TEST_F(Lookup, ThroughTheRelayAnAbsoluteFormGetWithoutHeadersOfItsOwn) {
  ScriptedServer relay({{http_reply("200 OK", full_body)}});
  (void)through_relay(relay.port());
  ASSERT_EQ(relay.heads().size(), 1U);
  const std::string head = relay.heads()[0];
  EXPECT_THAT(head,
              StartsWith("GET http://geo.test/json/?fields=query,city,regionName,country HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nHost: geo.test\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Proxy-Authorization")));
  EXPECT_THAT(head, Not(HasSubstr("User-Agent")));
  EXPECT_THAT(head, Not(HasSubstr("Cookie")));
}

// `prefix` is for error texts whose tail comes from the JSON reader.
struct AnswerCase {
  std::string_view name;
  Reply reply;
  std::string_view outcome;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
  friend void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }
};

class RelayAnswer : public Lookup, public testing::WithParamInterface<AnswerCase> {};

TEST_P(RelayAnswer, GivesTheExitOrTheErrorText) {
  ScriptedServer relay({GetParam().reply});
  const std::string outcome = text_of(through_relay(relay.port()));
  if (GetParam().prefix) {
    EXPECT_THAT(outcome, StartsWith(std::string(GetParam().outcome)));
  } else {
    EXPECT_EQ(outcome, GetParam().outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayAnswer,
    testing::Values(
        AnswerCase{"Success",
                   {http_reply("200 OK", full_body)},
                   R"(answer {"ip":"198.51.100.7","city":"Berlin","region":"Berlin","country":"Germany"})"},
        AnswerCase{"StatusNotLookedAt",
                   {http_reply("500 Internal Server Error", R"({"query":"192.0.2.9","regionName":"Hesse"})")},
                   R"(answer {"ip":"192.0.2.9","city":null,"region":"Hesse","country":null})"},
        AnswerCase{"ChunkedBody",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n{\"quer\r\n"
                    "d\r\ny\":\"192.0.2.3\r\n2\r\n\"}\r\n0\r\n\r\n"},
                   R"(answer {"ip":"192.0.2.3","city":null,"region":null,"country":null})"},
        AnswerCase{"BodyUntilClose",
                   {"HTTP/1.0 200 OK\r\n\r\n[\"192.0.2.4\"]"},
                   R"(answer {"ip":"192.0.2.4","city":null,"region":null,"country":null})"},
        AnswerCase{
            "LimitReachedEmptyBody", {http_reply("503 Service Unavailable", "")}, "exit check parse: ", true},
        AnswerCase{"NoQuery",
                   {http_reply("200 OK", R"({"city":"Paris"})")},
                   "exit check parse: missing field `query`"},
        AnswerCase{"CityTwice",
                   {http_reply("200 OK", R"({"query":"a","city":"x","city":"y"})")},
                   "exit check parse: duplicate field `city`"},
        AnswerCase{"NotJson", {http_reply("200 OK", "<html>busy</html>")}, "exit check parse: ", true},
        AnswerCase{"BodyCutShort",
                   {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"query\""},
                   "exit check parse: ",
                   true},
        AnswerCase{"BodyTooLarge",
                   {http_reply("200 OK", std::string(200'000, ' '))},
                   "exit check parse: answer body is larger than 65536 bytes"},
        AnswerCase{"ClosedWithoutAnswer", {""}, unreachable},
        AnswerCase{"HeadCutShort", {"HTTP/1.1 200 OK\r\nContent-Le"}, unreachable},
        AnswerCase{"NotHttp", {"hello there\r\n\r\n"}, unreachable}),
    [](const auto& info) { return std::string(info.param.name); });

// ReservedPort gives a port on which nothing accepts, so the connection itself fails.
TEST_F(Lookup, NoRelayListeningCannotReachTheInternet) {
  const ReservedPort no_relay;
  EXPECT_EQ(text_of(through_relay(no_relay.port())), unreachable);
}

// The listener accepts but never writes, so only short_timeout ends the wait.
TEST_F(Lookup, ARelayThatNeverAnswersRunsIntoTheTimeout) {
  test::SilentListener relay;
  EXPECT_EQ(text_of(through_relay(relay.port(), test::short_timeout)), unreachable);
}

// The timeout covers the body too; once a head has arrived the failure is a reading one.
TEST_F(Lookup, ABodyThatStallsRunsIntoTheTimeoutAsAParseFailure) {
  // The head promises 50 bytes but only 5 are sent, so the timeout expires while the body is being
  // read.
  ScriptedServer relay({{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"que", true}});
  EXPECT_THAT(text_of(through_relay(relay.port(), test::short_timeout)), StartsWith("exit check parse: "));
}

// The service host is "localhost" here, so that a lookup going astray stays on this machine too.
TEST_F(Lookup, ProxiesOfTheEnvironmentAreNeverUsed) {
  // Every proxy variable points at an unused port and no_proxy is "*", so a lookup that honoured
  // either would miss the scripted servers.
  const ReservedPort nobody;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(nobody.port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    ::setenv(name, elsewhere.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "*", 1);
  ScriptedServer relay({{http_reply("200 OK", R"({"query":"192.0.2.1"})")}});
  ScriptedServer upstream({{http_reply("200 OK", R"({"query":"192.0.2.2"})")}});
  const auto local = test::service("localhost");
  const auto relay_outcome = text_of(runner_.run(lookup_through_relay(runner_.pool(), relay.port(), local)));
  const auto upstream_outcome = runner_.run(
      exit_ip_through_upstream(runner_.pool(), test::loopback_creds(upstream.port()), "900009", local));
  // The variables are removed before the checks; earlier values are not put back.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  EXPECT_EQ(relay_outcome, R"(answer {"ip":"192.0.2.1","city":null,"region":null,"country":null})");
  EXPECT_EQ(upstream_outcome, "192.0.2.2");
}

// Two lookups run at once on the same executor; two heads at the relay show that each one opened
// its own request.
TEST_F(Lookup, ConcurrentLookupsShareNothing) {
  ScriptedServer relay(
      [](std::string_view) { return Reply{http_reply("200 OK", R"({"query":"192.0.2.1"})")}; });
  auto first = asio::co_spawn(
      runner_.executor(),
      lookup_through_relay(runner_.pool(), relay.port(), test::service(std::string(host))), asio::use_future);
  auto second = asio::co_spawn(
      runner_.executor(),
      lookup_through_relay(runner_.pool(), relay.port(), test::service(std::string(host))), asio::use_future);
  ASSERT_EQ(first.wait_for(test::patience), std::future_status::ready);
  ASSERT_EQ(second.wait_for(test::patience), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<IpApi>(first.get()));
  EXPECT_TRUE(std::holds_alternative<IpApi>(second.get()));
  EXPECT_EQ(relay.heads().size(), 2U);
}

// The password holds a colon, and the identifier "acct-de-berlin-100001" joins the user name,
// country, geo and session id given to proxy_authorization; only the query field is asked for.
TEST_F(Lookup, ThroughTheUpstreamWithBasicCredentialsForTheIdentifier) {
  ScriptedServer upstream({{http_reply("200 OK", R"({"query":"203.0.113.5"})")}});
  const creds::CredsResponse creds{"acct", "p:w", "127.0.0.1", upstream.port(), "de", "berlin"};
  const auto exit = runner_.run(
      exit_ip_through_upstream(runner_.pool(), creds, "100001", test::service(std::string(host))));
  EXPECT_EQ(exit, "203.0.113.5");
  ASSERT_EQ(upstream.heads().size(), 1U);
  const std::string head = upstream.heads()[0];
  EXPECT_THAT(head, StartsWith("GET http://geo.test/json/?fields=query HTTP/1.1\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nProxy-Authorization: " +
                              session::proxy_authorization("acct-de-berlin-100001", "p:w") + "\r\n"));
}

struct UpstreamFailure {
  std::string_view name;
  Reply reply;
  friend void PrintTo(const UpstreamFailure& c, std::ostream* out) { *out << c.name; }
};

class UpstreamGivesNone : public Lookup, public testing::WithParamInterface<UpstreamFailure> {};

// Unlike the relay lookup, every upstream failure collapses to nullopt without any error text.
TEST_P(UpstreamGivesNone, OnAnyFailure) {
  ScriptedServer upstream({GetParam().reply});
  EXPECT_EQ(through_upstream(upstream.port(), "900009", test::short_timeout), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UpstreamGivesNone,
    testing::Values(
        UpstreamFailure{"AuthRequired",
                        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}},
        UpstreamFailure{"NoQuery", {http_reply("200 OK", R"({"city":"x"})")}},
        UpstreamFailure{"QueryTwice", {http_reply("200 OK", R"({"query":"a","query":"b"})")}},
        UpstreamFailure{"NotJson", {http_reply("200 OK", "nope")}},
        UpstreamFailure{"ClosedWithoutAnswer", {""}},
        UpstreamFailure{"BodyStalls", {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{", true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lookup, UpstreamUnreachableOrSilentGivesNone) {
  const ReservedPort no_upstream;
  EXPECT_EQ(through_upstream(no_upstream.port()), std::nullopt);
  test::SilentListener silent;
  EXPECT_EQ(through_upstream(silent.port(), "900009", test::short_timeout), std::nullopt);
}

// An empty host is turned down before any connection, which also gives nullopt.
TEST_F(Lookup, AnUpstreamAddressTheClientRefusesGivesNone) {
  const creds::CredsResponse creds{"acct", "pw", "", 8080, "us", "newyork"};
  EXPECT_EQ(runner_.run(
                exit_ip_through_upstream(runner_.pool(), creds, "900009", test::service(std::string(host)))),
            std::nullopt);
}

// The relay lookup waits 20 s and the upstream one 15 s, both against the same built-in host.
TEST(LookupServices, BuiltInHostWithTheFixedTimeouts) {
  EXPECT_EQ(relay_lookup_service().timeout, std::chrono::seconds(20));
  EXPECT_EQ(upstream_lookup_service().timeout, std::chrono::seconds(15));
  EXPECT_FALSE(relay_lookup_service().host.empty());
  EXPECT_EQ(relay_lookup_service().host, upstream_lookup_service().host);
}

}  // namespace
}  // namespace tarnwick::exitcheck
