// The simulator as the relay and the tests meet it: the real binary on an ephemeral port,
// driven by curl and by raw loopback connections, with a local echoing origin behind it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "harness.hpp"

namespace upstream_sim_test {
namespace {

// The account "acct" with country "us", geo "newyork" and session "123456", paired with the
// default password "pw" of proxy_authorization.
constexpr std::string_view good_user = "acct-us-newyork-123456";
// The exact head of an accepted CONNECT. Tests compare it byte for byte.
constexpr std::string_view tunnel_open = "HTTP/1.1 200 Connection established\r\n\r\n";
// The exact bytes sent to a CONNECT without credentials. read_to_end returning only these shows
// the simulator then closes the connection.
constexpr std::string_view auth_required =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"upstream-sim\"\r\n"
    "Content-Length: 0\r\n\r\n";
// Asks only for the exit address. The answer must be an object with that single field.
constexpr std::string_view query_path = "/json/?fields=query";
// Fields in this order. The location test compares serialised ordered JSON, so the field order is
// checked as well.
constexpr std::string_view place_path = "/json/?fields=query,city,regionName,country";
// Marks curl's own status line after the body, so it cannot be mistaken for body text.
constexpr std::string_view status_marker = "\n@status ";

// Each test gets a fresh echo origin from the fixture and starts its own simulator, so no counters
// or exits carry over between tests.
class SimTest : public ::testing::Test {
 protected:
  /// A CONNECT head for the echo origin carrying the credentials of `user`.
  [[nodiscard]] std::string connect_head(std::string_view user = good_user) const {
    // {0} fills both the authority and the Host header with the echo port. The credential line
    // already ends in CRLF, so the final "\r\n" closes the head.
    return fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n{1}\r\n", echo_.port(),
                       proxy_authorization(user));
  }

  /// curl's body and its "%{http_code} %{http_connect}" statuses, e.g. "200 000".
  struct Fetched {
    // curl's exit status.
    int exit_code;
    // Everything curl wrote before the marker.
    std::string body;
    // The two codes after the marker. The first is the final HTTP status, the second the CONNECT
    // reply status, and "000" means there was none.
    std::string statuses;
  };

  static Fetched fetch(std::vector<std::string> args) {
    // `-w` goes first so every call gets the statuses. The doubled braces are fmt escapes that
    // leave curl the literal %{http_code} and %{http_connect}.
    args.insert(args.begin(), {"-w", fmt::format("{}%{{http_code}} %{{http_connect}}", status_marker)});
    const auto result = run_curl(args);
    // rfind, because curl writes the `-w` text after the body. The last marker is curl's own even
    // if the body contains the same text.
    const auto at = result.out.rfind(status_marker);
    // Without a marker the whole output is kept as the body, and the empty statuses fail any
    // status check.
    if (at == std::string::npos) return {result.exit_code, result.out, ""};
    return {result.exit_code, result.out.substr(0, at), result.out.substr(at + status_marker.size())};
  }

  /// Asks the simulated geolocation service through `sim` as `user`.
  static nlohmann::ordered_json locate(const SimProcess& sim, std::string_view user, std::string_view path) {
    // No `-p`, so curl sends the request to the proxy in absolute form and the simulator answers
    // for this host itself.
    const auto fetched = fetch({"-x", sim.proxy_url(user), fmt::format("http://ip-api.test{}", path)});
    EXPECT_EQ(fetched.statuses, "200 000");
    // Parsing without exceptions yields a discarded value on a bad body, which the callers' object
    // and equality checks then reject.
    return nlohmann::ordered_json::parse(fetched.body, nullptr, false);
  }

  [[nodiscard]] std::string echo_url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", echo_.port(), path);
  }

  EchoServer echo_;
};

// The client's keep-alive is replaced by `Connection: close`, every Proxy- header is dropped, the
// target is rewritten to origin form, and the POST body reaches the origin whole.
TEST_F(SimTest, PlainHttpReachesTheOriginInOriginFormWithoutProxyHeaders) {
  SimProcess sim;
  const auto fetched = fetch({"-x", sim.proxy_url(good_user), "-H", "Connection: keep-alive", "--data-binary",
                              "payload-up", echo_url("/path?x=1")});
  ASSERT_EQ(fetched.statuses, "200 000");
  EXPECT_TRUE(fetched.body.starts_with("POST /path?x=1 HTTP/1.1\r\n")) << fetched.body;
  EXPECT_NE(fetched.body.find("\r\nConnection: close\r\n\r\n"), std::string::npos) << fetched.body;
  EXPECT_EQ(fetched.body.find("keep-alive"), std::string::npos) << fetched.body;
  EXPECT_EQ(fetched.body.find("Proxy-"), std::string::npos) << fetched.body;
  EXPECT_TRUE(fetched.body.ends_with("payload-up")) << fetched.body;
}

// `-p` makes curl open a CONNECT tunnel first, so both codes are 200 and the request inside
// arrives unchanged.
TEST_F(SimTest, ConnectTunnelCarriesBothWays) {
  SimProcess sim;
  const auto fetched =
      fetch({"-p", "-x", sim.proxy_url(good_user), "--data-binary", "payload-up", echo_url("/tunnelled")});
  ASSERT_EQ(fetched.statuses, "200 200");
  EXPECT_TRUE(fetched.body.starts_with("POST /tunnelled HTTP/1.1\r\n")) << fetched.body;
  EXPECT_TRUE(fetched.body.ends_with("payload-up")) << fetched.body;
}

// The origin reads the body up to end of stream because of the header. Only a half-close forwarded
// through the tunnel lets it answer, and the read side must stay open to receive that answer.
TEST_F(SimTest, TunnelPassesTheClientsEndOfStreamOnAndKeepsReading) {
  SimProcess sim;
  RawConnection client(sim.port());
  client.send(connect_head());
  ASSERT_EQ(client.read_until("\r\n\r\n"), tunnel_open);
  // The origin answers only once it sees the end of the body, so the answer proves the half-close.
  client.send("PUT /up HTTP/1.1\r\nX-Body-Until-Close: 1\r\n\r\nlast words");
  client.shutdown_send();
  const auto answer = client.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("last words")) << answer;
}

// Each refused pair is tried on both paths. Plain proxying puts 407 in the first code, and a
// tunnel puts it in the second.
TEST_F(SimTest, RefusesWrongCredentialsWith407OnBothPaths) {
  SimProcess sim;
  const std::pair<std::string, std::string> refused[] = {
      {"acct-us-newyork-123456", "wrong"}, {"other-us-newyork-123456", "pw"}, {"acct-us-newyork-12345", "pw"},
      {"acct-us-newyork", "pw"},           {"acct-us-ny-x-123456", "pw"},
  };
  for (const auto& [user, password] : refused) {
    SCOPED_TRACE(user + ":" + password);
    EXPECT_EQ(fetch({"-x", sim.proxy_url(user, password), echo_url("/")}).statuses, "407 000");
    EXPECT_EQ(fetch({"-p", "-x", sim.proxy_url(user, password), echo_url("/")}).statuses, "000 407");
  }
  RawConnection anonymous(sim.port());
  anonymous.send(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n\r\n", echo_.port()));
  EXPECT_EQ(anonymous.read_to_end(), auth_required);
}

// "zz" has no known place, so the city and region echo the geo with its first letter in upper
// case, and the country becomes the upper-cased code.
TEST_F(SimTest, GeolocationAnswersFollowTheSessionsCountryAndGeo) {
  struct Case {
    std::string user;
    std::string city;
    std::string region;
    std::string country;
  };
  const Case cases[] = {
      {"acct-us-newyork-123456", "New York", "New York", "United States"},
      {"acct-gb-london-234567", "London", "England", "United Kingdom"},
      {"acct-de-berlin-345678", "Berlin", "Berlin", "Germany"},
      {"acct-zz-smalltown-456789", "Smalltown", "Smalltown", "ZZ"},
  };
  SimProcess sim;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto place = locate(sim, c.user, place_path);
    const auto address = locate(sim, c.user, query_path);
    ASSERT_TRUE(address.is_object());
    // Only the requested field comes back.
    EXPECT_EQ(address.size(), 1U);
    // The exit address comes from a separate request, so equality also shows that one session
    // keeps its exit across requests.
    const nlohmann::ordered_json expected = {{"query", address.value("query", "")},
                                             {"city", c.city},
                                             {"regionName", c.region},
                                             {"country", c.country}};
    EXPECT_EQ(place.dump(), expected.dump());
  }
}

// The same session gives the same exit, and another session gives a different one. "rotate" gives
// a new exit on each request, so three requests give three distinct addresses.
TEST_F(SimTest, ExitsAreStablePerSessionDistinctAcrossSessionsAndNewOnRotate) {
  SimProcess sim;
  const auto exit_of = [&](std::string_view user) {
    return locate(sim, user, query_path).value("query", "");
  };
  const auto first = exit_of("acct-us-newyork-900009");
  EXPECT_EQ(exit_of("acct-us-newyork-900009"), first);
  EXPECT_NE(exit_of("acct-us-newyork-100001"), first);
  std::set<std::string> rotated;
  for (int i = 0; i < 3; ++i) rotated.insert(exit_of("acct-us-newyork-rotate"));
  EXPECT_EQ(rotated.size(), 3U);
}

TEST_F(SimTest, SameExitGivesEverySessionOneAddress) {
  // With `--same-exit`, two different sessions must receive identical answers.
  SimProcess sim({"--same-exit"});
  EXPECT_EQ(locate(sim, "acct-us-newyork-900009", query_path),
            locate(sim, "acct-us-newyork-100001", query_path));
}

// A non-loopback address through a tunnel and an unresolvable name through plain proxying both get
// 403.
TEST_F(SimTest, RefusesTargetsOffTheLoopbackInterface) {
  SimProcess sim;
  EXPECT_EQ(fetch({"-p", "-x", sim.proxy_url(good_user), "http://192.0.2.1/"}).statuses, "000 403");
  EXPECT_EQ(fetch({"-x", sim.proxy_url(good_user), "http://example.invalid/"}).statuses, "403 000");
}

TEST_F(SimTest, LoopbackNamesAreDialledAtTheLoopbackAddressOnBothPaths) {
  // Both the "--opt value" and "--opt=value" forms are accepted. Names match case-insensitively,
  // so "PAGE.test" matches "page.test" and "other.test" matches "Other.Test".
  SimProcess sim({"--loopback-name", "page.test", "--loopback-name=Other.Test"});
  const auto named = [&](std::string_view host) {
    return fmt::format("http://{}:{}/named", host, echo_.port());
  };
  const auto plain = fetch({"-x", sim.proxy_url(good_user), named("PAGE.test")});
  EXPECT_EQ(plain.statuses, "200 000");
  EXPECT_TRUE(plain.body.starts_with("GET /named HTTP/1.1\r\n")) << plain.body;
  EXPECT_EQ(fetch({"-p", "-x", sim.proxy_url(good_user), named("other.test")}).statuses, "200 200");
  // Only the names given: any other name is still refused.
  EXPECT_EQ(fetch({"-x", sim.proxy_url(good_user), named("page.test.evil")}).statuses, "403 000");
}

// The count runs across connections, so the first two CONNECTs are refused and the third succeeds.
TEST_F(SimTest, FailFirstAuthRefusesOnlyTheFirstConnects) {
  SimProcess sim({"--fail-first-auth", "2"});
  std::vector<std::string> statuses;
  for (int i = 0; i < 3; ++i)
    statuses.push_back(fetch({"-p", "-x", sim.proxy_url(good_user), echo_url("/")}).statuses);
  EXPECT_EQ(statuses, (std::vector<std::string>{"000 407", "000 407", "200 200"}));
}

// Besides the chosen status, the answer carries a header holding "Basic abc" and a fixed body,
// then the connection closes.
TEST_F(SimTest, RefuseAnswersConnectWithTheStatusAndACredentialLookingHeader) {
  SimProcess sim({"--refuse", "403"});
  RawConnection client(sim.port());
  client.send(connect_head());
  const auto answer = client.read_to_end();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
  EXPECT_NE(answer.find("Basic abc\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nupstream-sim refused this tunnel\n")) << answer;
}

// The simulator closes after reading the head, and the client sees an empty stream.
TEST_F(SimTest, CloseWithoutAnswerSendsNothing) {
  SimProcess sim({"--close-without-answer"});
  RawConnection client(sim.port());
  client.send(connect_head());
  EXPECT_EQ(client.read_to_end(), "");
}

// The extra bytes arrive right after the tunnel head, before the client sends anything, and the
// tunnel still relays the request that follows.
TEST_F(SimTest, EarlyBytesFollowTheTunnelHeadAndTheTunnelStillWorks) {
  SimProcess sim({"--early-bytes", "EARLY"});
  RawConnection client(sim.port());
  client.send(connect_head());
  EXPECT_EQ(client.read_until("EARLY"), fmt::format("{}EARLY", tunnel_open));
  client.send("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.read_to_end().find("GET /after HTTP/1.1"), std::string::npos);
}

TEST_F(SimTest, StatusLineReplacesTheTunnelsFirstLine) {
  // Each line, including one with bytes that are not valid UTF-8 and one with no status code, must
  // come back verbatim as the whole first line. The head still ends with the blank line.
  for (const std::string line : {"HTTP/1.1 +200 Fine", "\xff\xfe not-a-status", "HTTP/1.1"}) {
    SCOPED_TRACE(line);
    SimProcess sim({"--status-line", line});
    RawConnection client(sim.port());
    client.send(connect_head());
    EXPECT_EQ(client.read_until("\r\n\r\n"), line + "\r\n\r\n");
  }
}

TEST_F(SimTest, DelayHoldsEveryAnswerBack) {
  constexpr auto delay = std::chrono::milliseconds(300);
  SimProcess sim({"--delay-ms", std::to_string(delay.count())});
  // The clock starts before connecting, so the check gives only a lower bound for the whole
  // exchange.
  const auto started = std::chrono::steady_clock::now();
  RawConnection client(sim.port());
  client.send(connect_head());
  EXPECT_EQ(client.read_until("\r\n\r\n"), tunnel_open);
  EXPECT_GE(std::chrono::steady_clock::now() - started, delay);
}

// Two requests are made: a successful location lookup and a tunnel with a wrong password. Verbose
// mode must log exactly one line for each, and quiet mode must log nothing.
TEST_F(SimTest, VerboseLogsOneLinePerRequestAndQuietLogsNothing) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose);
    SimProcess sim(verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
    locate(sim, good_user, query_path);
    fetch({"-p", "-x", sim.proxy_url(good_user, "wrong"), echo_url("/")});
    // Stopping first lets the whole log be read from the ended process.
    sim.stop();
    const auto log = sim.error_text();
    if (!verbose) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_NE(log.find(fmt::format("GET http://ip-api.test{} user={} exit=", query_path, good_user)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(fmt::format("CONNECT 127.0.0.1:{} user={} -> 407 bad credentials\n", echo_.port(),
                                   good_user)),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
}

TEST_F(SimTest, PortFileHoldsTheAnnouncedPort) {
  // The process id in the name keeps concurrent test runs from sharing a file.
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("upstream-sim-test-{}.port", getpid());
  {
    // Scoped, so the simulator is stopped before the file is removed.
    SimProcess sim({"--port-file", path.string()});
    std::ifstream in(path);
    unsigned port = 0;
    in >> port;
    EXPECT_EQ(port, sim.port());
  }
  std::filesystem::remove(path);
}

// Exit code 0 for `--help` and 2 for each usage error. The usage text goes to standard output only
// when the run succeeds.
TEST(SimCommandLine, HelpSucceedsAndBadOptionsFail) {
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--help"}, 0},     {{"--bogus"}, 2},       {{"--refuse", "42"}, 2},   {{"--port", "65536"}, 2},
      {{"--delay-ms"}, 2}, {{"--verbose=yes"}, 2}, {{"--loopback-name="}, 2},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> argv = {UPSTREAM_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_program(argv);
    EXPECT_EQ(result.exit_code, status);
    EXPECT_EQ(result.out.starts_with("Usage: upstream-sim"), status == 0);
  }
}

}  // namespace
}  // namespace upstream_sim_test
