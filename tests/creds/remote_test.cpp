/*
 * Tests RemoteSource, which signs in and checks health against a credential broker over HTTPS.
 * Each test starts a FakeBroker set up by command-line flags and points a BrokerClient at it,
 * trusting the test authority's root certificate under a time limit. login or health is then run
 * to completion. The checks cover the requests sent and how status codes, bodies, size and time
 * limits, certificate checks and unreachable hosts map to CredError kinds. They also show that
 * environment proxies are ignored and that sign-ins run at the same time.
 */
#include "creds/remote.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "creds/detail/root_bundle.hpp"
#include "runtime/runtime.hpp"
#include "support.hpp"
#include "support/reserved_port.hpp"

namespace tarnwick::creds {
namespace {

using namespace std::chrono_literals;
using tarnwick::test::ReservedPort;
using test::FakeBroker;
using test::run_task;
using test::test_pki;

// Generous, so a loaded machine never turns a good exchange into a time-out.
constexpr std::chrono::milliseconds roomy_limit = 20s;
// For the tests of the time limit itself, against a broker that waits far longer.
constexpr std::chrono::milliseconds short_limit = 1s;
// Thirty seconds, far past short_limit, so the broker is still waiting when the client gives up;
// it is passed to the broker as a flag string.
constexpr const char* stalling_ms = "30000";

// The login sent unless a test supplies its own; a broker started without account flags accepts
// it.
const LoginRecord some_login{"gate-user", "gate-pass"};

// Settings aimed at the broker's origin, trusting only the test authority's certificate, with
// roomy_limit unless a test passes its own limit.
BrokerSettings settings_for(const FakeBroker& broker, std::chrono::milliseconds limit = roomy_limit) {
  return {broker.origin(), test::read_file(test_pki().ca), limit};
}

// One source with its own pool, as the program builds it, but aimed at a test broker.
struct Source {
  // source is given pool, and declaration order builds pool first and destroys it after source.
  explicit Source(BrokerSettings settings) : source(BrokerClient(std::move(settings)), pool) {}
  runtime::BlockingPool pool{4};
  RemoteSource source;

  CredResult<CredsResponse> login(const LoginRecord& record = some_login) {
    return run_task(source.login(record));
  }
  CredResult<ServiceHealth> health() { return run_task(source.health()); }
};

// Returns the error of a failed result. On success it records a test failure and returns a default
// CredError, so callers can stream its text either way.
CredError error_of(const auto& result) {
  if (!result) return result.error();
  ADD_FAILURE() << "expected a failure";
  return {};
}

// The error expected when the broker cannot be reached or verified or does not answer in time; it
// carries no text.
const CredError network{CredErrorKind::Network, {}};

// Keys beyond the six in the answer are ignored.
TEST(BrokerSignIn, AnswerOf200GivesTheCredentials) {
  FakeBroker broker({"--creds-body",
                     R"({"username":"up","password":"pw","host":"10.0.0.1","port":8000,)"
                     R"("defaultCountry":"us","defaultGeo":"us_ny","expiresAt":"2030-01-01T00:00:00Z"})"});
  Source s(settings_for(broker));
  auto result = s.login();
  ASSERT_TRUE(result.has_value()) << error_of(result).text;
  EXPECT_EQ(result.value(), (CredsResponse{"up", "pw", "10.0.0.1", 8000, "us", "us_ny"}));
}

// The body is compact JSON with password before username, quote and backslash escaped, and the
// username's blanks kept. The checks expect empty values for authorization and cookie.
TEST(BrokerSignIn, SendsTheLoginAsCompactJsonPasswordFirst) {
  FakeBroker broker({});
  Source s(settings_for(broker));
  const LoginRecord tricky{" user ", R"(pa"ss\word)"};
  ASSERT_TRUE(s.login(tricky).has_value());
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 1U);
  const auto& r = requests[0];
  EXPECT_EQ(r.at("method"), "POST");
  EXPECT_EQ(r.at("path"), "/api/creds");
  EXPECT_EQ(r.at("body"), R"({"password":"pa\"ss\\word","username":" user "})");
  EXPECT_EQ(test::header_of(r, "content-type"), "application/json");
  EXPECT_EQ(test::header_of(r, "user-agent"), "tarnwick/0.1");
  EXPECT_EQ(test::header_of(r, "authorization"), "");
  EXPECT_EQ(test::header_of(r, "cookie"), "");
}

class BrokerInterimAnswer : public testing::TestWithParam<int> {};

// The broker sends an informational 100 or 103 before the final answer, and both sign-in and
// health must pass over it to read the real one.
TEST_P(BrokerInterimAnswer, IsPassedOver) {
  const std::string interim = std::to_string(GetParam());
  FakeBroker broker({"--creds-interim", interim, "--health-interim", interim});
  Source s(settings_for(broker));
  auto login = s.login();
  EXPECT_TRUE(login.has_value()) << error_of(login).text;
  auto health = s.health();
  EXPECT_TRUE(health.has_value()) << error_of(health).text;
}

INSTANTIATE_TEST_SUITE_P(Table, BrokerInterimAnswer, testing::Values(100, 103));

// With an account set, username and password are compared exactly, case included.
TEST(BrokerSignIn, ChecksOutAgainstAnAccount) {
  FakeBroker broker({"--account-username", "alice", "--account-password", "p\"w\\"});
  Source s(settings_for(broker));
  EXPECT_TRUE(s.login({"alice", "p\"w\\"}).has_value());
  EXPECT_EQ(error_of(s.login({"alice", "P\"w\\"})).kind, CredErrorKind::Unauthorized);
  EXPECT_EQ(error_of(s.login({"Alice", "p\"w\\"})).kind, CredErrorKind::Unauthorized);
}

struct StatusCase {
  int status;
  CredError expected;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) { return os << c.status; }

class BrokerSignInStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(BrokerSignInStatus, MapsToItsError) {
  // The body is never read for these, so even one that stalls changes nothing.
  FakeBroker broker({"--creds-status", std::to_string(GetParam().status), "--creds-body", R"({"error":"no"})",
                     "--creds-stall-ms", stalling_ms});
  Source s(settings_for(broker));
  EXPECT_EQ(error_of(s.login()), GetParam().expected);
}

// Only 400, 401, 429 and 500 have their own kinds for sign-in. Any other status, including other
// 2xx codes and redirects, is Other with the status in the text.
INSTANTIATE_TEST_SUITE_P(Table, BrokerSignInStatus,
                         testing::Values(StatusCase{400, {CredErrorKind::BadRequest, {}}},
                                         StatusCase{401, {CredErrorKind::Unauthorized, {}}},
                                         StatusCase{429, {CredErrorKind::RateLimited, {}}},
                                         StatusCase{500, {CredErrorKind::Unconfigured, {}}},
                                         StatusCase{201, CredError::other("broker returned 201")},
                                         StatusCase{204, CredError::other("broker returned 204")},
                                         StatusCase{302, CredError::other("broker returned 302")},
                                         StatusCase{403, CredError::other("broker returned 403")},
                                         StatusCase{404, CredError::other("broker returned 404")},
                                         StatusCase{503, CredError::other("broker returned 503")}),
                         [](const auto& info) { return std::to_string(info.param.status); });

class BrokerHealthStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(BrokerHealthStatus, MapsToItsError) {
  FakeBroker broker(
      {"--health-status", std::to_string(GetParam().status), "--health-body", R"({"configured":true})"});
  Source s(settings_for(broker));
  EXPECT_EQ(error_of(s.health()), GetParam().expected);
}

// Health maps only 500 to a kind of its own. 400, 401 and 429, which have kinds for sign-in, are
// Other here with health returned in the text.
INSTANTIATE_TEST_SUITE_P(Table, BrokerHealthStatus,
                         testing::Values(StatusCase{500, {CredErrorKind::Unconfigured, {}}},
                                         StatusCase{400, CredError::other("health returned 400")},
                                         StatusCase{401, CredError::other("health returned 401")},
                                         StatusCase{429, CredError::other("health returned 429")},
                                         StatusCase{204, CredError::other("health returned 204")},
                                         StatusCase{404, CredError::other("health returned 404")}),
                         [](const auto& info) { return std::to_string(info.param.status); });

struct BodyCase {
  const char* name;
  std::string body;
};

std::ostream& operator<<(std::ostream& os, const BodyCase& c) { return os << c.name; }

class BrokerSignInBadBody : public testing::TestWithParam<BodyCase> {};

// A successful status with a body that is not a valid answer is Other, with the decoding error
// behind a fixed prefix. The rows mirror decoder rejections, plus an HTML page.
TEST_P(BrokerSignInBadBody, IsOtherWithTheDecodingFailure) {
  FakeBroker broker({"--creds-body", GetParam().body});
  Source s(settings_for(broker));
  const CredError error = error_of(s.login());
  EXPECT_EQ(error.kind, CredErrorKind::Other);
  EXPECT_TRUE(error.text.starts_with("error decoding response body: ")) << error.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerSignInBadBody,
    testing::Values(
        BodyCase{"empty", ""}, BodyCase{"port_70000", R"(["u","p","h",70000,"c","g"])"},
        BodyCase{"port_as_string", R"(["u","p","h","8080","c","g"])"},
        BodyCase{"missing_default_geo",
                 R"({"username":"u","password":"p","host":"h","port":1,"defaultCountry":"c"})"},
        BodyCase{
            "host_twice",
            R"({"username":"u","password":"p","host":"h","host":"i","port":1,"defaultCountry":"c","defaultGeo":"g"})"},
        BodyCase{"html", "<html>maintenance</html>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Health is a GET to /api/health with no body and the same user agent as sign-in.
TEST(BrokerHealth, DecodesTheAnswerAndSendsAPlainGet) {
  FakeBroker broker({"--health-body", R"({"configured": false})"});
  Source s(settings_for(broker));
  auto result = s.health();
  ASSERT_TRUE(result.has_value()) << error_of(result).text;
  EXPECT_FALSE(result.value().configured);
  EXPECT_EQ(result.value().detail, "Service is up but not configured.");
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].at("method"), "GET");
  EXPECT_EQ(requests[0].at("path"), "/api/health");
  EXPECT_EQ(requests[0].at("body"), "");
  EXPECT_EQ(test::header_of(requests[0], "user-agent"), "tarnwick/0.1");
}

// A configured flag given as a string fails to decode in the same way as a bad sign-in body.
TEST(BrokerHealth, BadBodyIsOther) {
  FakeBroker broker({"--health-body", R"({"configured":"yes"})"});
  Source s(settings_for(broker));
  const CredError error = error_of(s.health());
  EXPECT_EQ(error.kind, CredErrorKind::Other);
  EXPECT_TRUE(error.text.starts_with("error decoding response body: ")) << error.text;
}

// The credentials padded with trailing white space (still the same JSON) to `size` bytes.
std::string padded_credentials(std::size_t size) {
  std::string body =
      R"({"username":"up","password":"pw","host":"10.0.0.1","port":8000,"defaultCountry":"us","defaultGeo":"us_ny"})";
  // Pads with spaces up to size; every size used is far above the length of the JSON, so nothing
  // is cut.
  body.resize(size, ' ');
  return body;
}

// Exactly 64 KiB is read. One byte more, or half as much again, is refused as Other naming the
// limit of 65536 bytes.
TEST(BrokerBodyLimit, AnAnswerUpTo64KiBIsReadAndALongerOneIsOther) {
  constexpr std::size_t limit = 64 * 1024;
  struct Case {
    std::size_t size;
    bool read;
  };
  for (const Case c : {Case{limit, true}, Case{limit + 1, false}, Case{limit + limit / 2, false}}) {
    FakeBroker broker({"--creds-body", padded_credentials(c.size)});
    Source s(settings_for(broker));
    auto result = s.login();
    if (c.read) {
      ASSERT_TRUE(result.has_value()) << c.size << ": " << error_of(result).text;
      EXPECT_EQ(result.value().username, "up");
    } else {
      EXPECT_EQ(error_of(result), CredError::other("answer body is larger than 65536 bytes")) << c.size;
    }
  }
}

// With the answer delayed past the one-second limit, both calls give Network.
TEST(BrokerTimeLimit, NoAnswerInTimeIsNetwork) {
  FakeBroker broker({"--creds-delay-ms", stalling_ms, "--health-delay-ms", stalling_ms});
  Source s(settings_for(broker, short_limit));
  EXPECT_EQ(error_of(s.login()), network);
  EXPECT_EQ(error_of(s.health()), network);
}

// Unlike the delayed answer, the body stalls here. The limit cuts it short, and the error is Other
// with the HTTP client's own text instead of a decoding message.
TEST(BrokerTimeLimit, BodyCutShortByTheLimitIsOtherWithTheClientsDescription) {
  FakeBroker broker({"--creds-stall-ms", stalling_ms, "--health-stall-ms", stalling_ms});
  Source s(settings_for(broker, short_limit));
  for (const CredError& error : {error_of(s.login()), error_of(s.health())}) {
    EXPECT_EQ(error.kind, CredErrorKind::Other);
    EXPECT_FALSE(error.text.empty());
    EXPECT_FALSE(error.text.starts_with("error decoding")) << error.text;
  }
}

// The program's own limit, apart from the ones these tests pass.
TEST(BrokerTimeLimit, TheProgramUsesFifteenSeconds) {
  EXPECT_EQ(default_broker_settings().time_limit, std::chrono::seconds(15));
}

// serve_wrong_host makes the broker present a certificate for another name; roots picks which root
// certificates the client trusts.
struct TrustCase {
  const char* name;
  bool serve_wrong_host;
  enum class Roots { test_authority, other_authority, built_in } roots;
};

std::ostream& operator<<(std::ostream& os, const TrustCase& c) { return os << c.name; }

class BrokerTrust : public testing::TestWithParam<TrustCase> {};

// Each row breaks one part of verification. Every failure is Network, and the broker records no
// request, so nothing reaches HTTP once verification fails.
TEST_P(BrokerTrust, ACertificateThatDoesNotVerifyIsNetwork) {
  const auto& c = GetParam();
  const auto& pki = test_pki();
  FakeBroker broker({}, c.serve_wrong_host ? pki.wrong_host_cert : pki.server_cert,
                    c.serve_wrong_host ? pki.wrong_host_key : pki.server_key);
  BrokerSettings settings = settings_for(broker);
  if (c.roots == TrustCase::Roots::other_authority)
    settings.root_certificates = test::read_file(pki.other_ca);
  if (c.roots == TrustCase::Roots::built_in) {
    settings.root_certificates = std::string(detail::built_in_root_bundle());
  }
  Source s(std::move(settings));
  EXPECT_EQ(error_of(s.login()), network);
  EXPECT_EQ(error_of(s.health()), network);
  EXPECT_TRUE(broker.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokerTrust,
    testing::Values(TrustCase{"another_authority", false, TrustCase::Roots::other_authority},
                    TrustCase{"public_roots_only", false, TrustCase::Roots::built_in},
                    TrustCase{"name_not_in_certificate", true, TrustCase::Roots::test_authority}),
    [](const auto& info) { return std::string(info.param.name); });

// A port on which no broker runs; both calls fail as Network.
TEST(BrokerReach, NothingListeningIsNetwork) {
  const ReservedPort no_broker;
  Source s(
      {"https://127.0.0.1:" + std::to_string(no_broker.port()), test::read_file(test_pki().ca), roomy_limit});
  EXPECT_EQ(error_of(s.login()), network);
  EXPECT_EQ(error_of(s.health()), network);
}

// Every HTTPS and catch-all proxy variable points at a port with nothing on it, yet both calls
// succeed, so the client does not route through them.
TEST(BrokerReach, IgnoresProxiesNamedByTheEnvironment) {
  const ReservedPort no_proxy;
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(no_proxy.port());
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, dead_proxy));
  }
  FakeBroker broker({});
  Source s(settings_for(broker));
  EXPECT_TRUE(s.login().has_value());
  EXPECT_TRUE(s.health().has_value());
}

// Stores the sign-in result into out, so several sign-ins can be spawned on one io_context.
asio::awaitable<void> sign_in_into(const RemoteSource& source, CredResult<CredsResponse>& out) {
  out = co_await source.login(some_login);
}

TEST(BrokerConcurrency, SignInsRunAtTheSameTime) {
  // The broker answers none of them until all have arrived, so they pass only if no request
  // waits for another one.
  constexpr int count = 3;
  FakeBroker broker({"--creds-gather", std::to_string(count)});
  Source s(settings_for(broker));
  // Each slot starts as a default CredError, so a sign-in that never finished shows as a failure.
  std::vector<CredResult<CredsResponse>> results(count, CredError{});
  asio::io_context io;
  // All three are spawned before io.run(), so they interleave on the one thread that runs the
  // io_context.
  for (auto& result : results) asio::co_spawn(io, sign_in_into(s.source, result), asio::detached);
  io.run();
  for (const auto& result : results) {
    EXPECT_TRUE(result.has_value()) << error_of(result).text;
  }
  EXPECT_EQ(broker.requests().size(), static_cast<std::size_t>(count));
}

// The built-in root bundle equals the file at ROOT_BUNDLE_PATH byte for byte, the default settings
// use it, and the default origin is HTTPS.
TEST(BuiltInRoots, AreTheSystemBundleOfTheBuild) {
  const std::string bundle = test::read_file(ROOT_BUNDLE_PATH);
  ASSERT_FALSE(bundle.empty());
  EXPECT_EQ(detail::built_in_root_bundle(), bundle);
  EXPECT_EQ(default_broker_settings().root_certificates, bundle);
  EXPECT_TRUE(default_broker_settings().origin.starts_with("https://"));
}

}  // namespace
}  // namespace tarnwick::creds
