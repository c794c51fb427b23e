// The relay end to end on loopback: real client sockets or the curl program on one side, a
// scripted upstream proxy on the other, and the program's shared records in between.

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "relay/support/curl.hpp"
#include "relay/support/net.hpp"
#include "relay/support/rig.hpp"
#include "relay/support/server.hpp"
#include "support/reserved_port.hpp"

namespace tarnwick::relay::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view pac_script =
    "function FindProxyForURL(url, host) {\n  // caf\xC3\xA9\n  return \"PROXY 127.0.0.1:1\";\n}\n";

/// The one row of the meter for `host`, if there is one.
std::optional<DomainRow> meter_row(const TrafficMeter& meter, std::string_view host) {
  for (const auto& row : meter.snapshot().domains) {
    if (row.domain == host) return row;
  }
  return std::nullopt;
}

/// True once the meter holds exactly `requests` and `bytes` for `host`.
bool metered(const TrafficMeter& meter, std::string_view host, std::uint64_t requests, std::uint64_t bytes) {
  return eventually([&] {
    const auto row = meter_row(meter, host);
    return row && row->requests == requests && row->bytes == bytes;
  });
}

/// True once the tracker holds `bytes` for this run and this month (it records right after the meter).
bool tracked(bandwidth::BandwidthTracker& tracker, std::uint64_t bytes) {
  return eventually([&] {
    const auto state = tracker.snapshot();
    return state.session_bytes == bytes && state.month_bytes == bytes;
  });
}

/// Bytes 0..250 repeated: a body in which a lost, doubled or reordered block shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

class RelayTest : public testing::Test {
 protected:
  /// Sends `request` on a new connection and returns everything the relay answers.
  Received exchange(std::string_view request) {
    auto client = rig.dial();
    client.send(request);
    return client.read_to_end();
  }

  /// A GET of the PAC script as a client of the running relay sends it.
  [[nodiscard]] std::string pac_request() const {
    return fmt::format("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", rig.port());
  }

  /// Opens a tunnel to `target` through the relay; the client side, past the tunnel-open reply.
  Connection open_tunnel(std::string_view target) {
    auto client = rig.dial();
    client.send(connect_head(target));
    EXPECT_EQ(client.read_exact(replies::tunnel_open.size()).bytes, replies::tunnel_open);
    return client;
  }

  /// Sends `bytes` through a tunnel to an echoing upstream and expects them back.
  static void round_trip(Connection& client, std::string_view bytes) {
    client.send(bytes);
    EXPECT_EQ(client.read_exact(bytes.size()).bytes, bytes);
  }

  /// The upstream of a relay that must not reach one: nothing else can take the port meanwhile.
  const tarnwick::test::ReservedPort refused;
  RelayRig rig;
};

// ---- local replies ----

TEST_F(RelayTest, AnswersLocalPathsByteForByte) {
  rig.records->pac.set(std::string(pac_script));
  const auto port = rig.start(refused.port());
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string pac = replies::pac(pac_script);
  const std::string not_found = replies::not_found();
  struct Case {
    std::string request;
    const std::string& reply;
  };
  const std::vector<Case> cases{
      {"GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", pac},
      {"get /proxy.pac HTTP/1.1\r\n" + host + "\r\n", pac},
      {"HEAD /proxy.pac HTTP/1.1\r\n" + host + "\r\n", pac},
      {"head /proxy.pac HTTP/1.1\r\n" + host + "\r\n", pac},
      {"GET /proxy.pac?v=12&x HTTP/1.1\r\n" + host + "\r\n", pac},
      {"GET /proxy.pac?\r\nHost: localhost", pac},
      {"GET /PROXY.PAC HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET /proxy.pac/ HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"GET / HTTP/1.1\r\n" + host + "\r\n", not_found},
      {"HEAD /favicon.ico HTTP/1.1\r\n" + host + "\r\n", not_found},
  };
  for (const auto& c : cases) {
    auto client = rig.dial();
    client.send(c.request);
    client.shutdown_send();
    const auto got = client.read_to_end();
    EXPECT_EQ(got.bytes, c.reply) << c.request;
    EXPECT_TRUE(got.ended) << c.request;
  }
  EXPECT_NE(pac.find("Content-Length: 81\r\n"), std::string::npos) << "the length counts bytes";
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U) << "local replies are not metered";
}

// The relay's own paths answer only to the names of the address it listens on: a page whose
// name was rebound to 127.0.0.1 sends its own name and must not read the user's rules. [::1] is
// refused too: the relay does not listen there, so no client that reached it names it.
TEST_F(RelayTest, AnswersItsOwnPathsOnlyToTheLoopbackNameAndItsPort) {
  rig.records->pac.set(std::string(pac_script));
  const auto port = rig.start(refused.port());
  const auto other = refused.port();
  const std::string pac = replies::pac(pac_script);
  const std::string not_found = replies::not_found();
  struct Case {
    std::string host_lines;
    const std::string& reply;
  };
  const std::vector<Case> cases{
      {"Host: 127.0.0.1\r\n", pac},
      {fmt::format("Host: 127.0.0.1:{}\r\n", port), pac},
      {"Host: localhost\r\n", pac},
      {fmt::format("Host: localhost:{}\r\n", port), pac},
      {fmt::format("Host: LOCALHOST:{}\r\n", port), pac},
      {"host: LocalHost\r\n", pac},
      {fmt::format("HOST:  \t127.0.0.1:{} \r\n", port), pac},
      {"", not_found},
      {"Host: evil.example\r\n", not_found},
      {fmt::format("Host: evil.example:{}\r\n", port), not_found},
      {fmt::format("Host: 127.0.0.1:{}\r\n", other), not_found},
      {fmt::format("Host: localhost:{}\r\n", other), not_found},
      {"Host: 127.0.0.1:\r\n", not_found},
      {fmt::format("Host: 127.0.0.1:0{}\r\n", port), not_found},
      {fmt::format("Host: 127.0.0.2:{}\r\n", port), not_found},
      {fmt::format("Host: 127.0.0.1.evil.example:{}\r\n", port), not_found},
      {fmt::format("Host: localhost.evil.example:{}\r\n", port), not_found},
      {"Host: localhost.\r\n", not_found},
      {fmt::format("Host: [::1]:{}\r\n", port), not_found},
      {"Host: [::1]\r\n", not_found},
      {"Host:\r\n", not_found},
      {fmt::format("Host: 127.0.0.1:{}\r\nHost: evil.example\r\n", port), not_found},
      {fmt::format("Host: evil.example\r\nHost: 127.0.0.1:{}\r\n", port), not_found},
      {fmt::format("X-Host: evil.example\r\nHost: 127.0.0.1:{}\r\n", port), pac},
      // Chromium's own fetch of --proxy-pac-url=http://127.0.0.1:<port>/proxy.pac, as it sends it
      {fmt::format("Host: 127.0.0.1:{}\r\nConnection: keep-alive\r\nUser-Agent: Mozilla/5.0 (X11; Linux "
                   "x86_64) HeadlessChrome/156.0.0.0\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n",
                   port),
       pac},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      const auto request = fmt::format("{} /proxy.pac HTTP/1.1\r\n{}\r\n", method, c.host_lines);
      EXPECT_EQ(exchange(request).bytes, c.reply) << request;
    }
  }
  EXPECT_EQ(exchange(fmt::format("GET /other HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port)).bytes,
            not_found);
}

TEST_F(RelayTest, CurlGetsThePacOnlyUnderTheLoopbackName) {
  rig.records->pac.set(std::string(pac_script));
  const auto port = rig.start(refused.port());
  const auto url = fmt::format("http://127.0.0.1:{}/proxy.pac", port);
  const std::string pac = replies::pac(pac_script);
  const struct {
    std::string options;
    bool served;
  } cases[] = {
      {"", true},
      {"-H 'Host: localhost'", true},
      {fmt::format("-H 'Host: localhost:{}'", port), true},
      {"-H 'Host: evil.example'", false},
      {fmt::format("-H 'Host: evil.example:{}'", port), false},
      {"-H 'Host:'", false},  // curl then sends no Host at all
  };
  for (const auto& c : cases) {
    const auto got = curl(fmt::format("--noproxy '*' {} -i {}", c.options, url));
    EXPECT_EQ(got.status, 0) << c.options << ": " << got.out;
    EXPECT_EQ(got.out, c.served ? pac : replies::not_found()) << c.options;
  }
}

TEST_F(RelayTest, ServesAPacChangedWhileRunning) {
  rig.start(refused.port());
  EXPECT_EQ(exchange(pac_request()).bytes, replies::pac(""));
  rig.records->pac.set("function FindProxyForURL() { return \"DIRECT\"; }");
  EXPECT_EQ(exchange(pac_request()).bytes, replies::pac("function FindProxyForURL() { return \"DIRECT\"; }"));
}

TEST_F(RelayTest, ReadsAHeadThatArrivesByteByByte) {
  rig.records->pac.set(std::string(pac_script));
  rig.start(refused.port());
  auto client = rig.dial();
  for (const char c : pac_request()) {
    client.send(std::string_view(&c, 1));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(client.read_to_end().bytes, replies::pac(pac_script));
}

TEST_F(RelayTest, ServesWhatArrivedWhenTheClientEndsMidHead) {
  rig.records->pac.set(std::string(pac_script));
  rig.start(refused.port());
  auto client = rig.dial();
  client.send(fmt::format("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:{}", rig.port()));
  client.shutdown_send();
  EXPECT_EQ(client.read_to_end().bytes, replies::pac(pac_script));
}

TEST_F(RelayTest, ClosesSilentlyOnAClientThatSendsNothing) {
  ScriptedServer upstream({});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.shutdown_send();
  const auto got = client.read_to_end();
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(upstream.connections(), 0U);
}

// ---- the head limit ----

TEST_F(RelayTest, AcceptsAnEmptyLineInTheReadAfter65536Bytes) {
  rig.records->pac.set(std::string(pac_script));
  rig.start(refused.port());
  std::string head = fmt::format("GET /proxy.pac HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: ", rig.port());
  head.resize(head_limit, 'p');
  auto client = rig.dial();
  client.send(head);
  // Give the relay time to take in the full 65,536 bytes, so the empty line comes in a read of its own.
  std::this_thread::sleep_for(200ms);
  client.send("\r\n\r\n");
  EXPECT_EQ(client.read_to_end().bytes, replies::pac(pac_script));
}

TEST_F(RelayTest, ClosesWithoutReplyPast65536BytesWithoutAnEmptyLine) {
  ScriptedServer upstream({});
  rig.start(upstream.port());
  for (const std::size_t size : {head_limit + 1, head_limit + 4096, std::size_t{200000}}) {
    std::string head = "CONNECT a.example:443 HTTP/1.1\r\nX-Pad: ";
    head.resize(size, 'p');
    auto client = rig.dial();
    client.send(head);
    const auto got = client.read_to_end();
    EXPECT_TRUE(got.ended) << size;
    EXPECT_EQ(got.bytes, "") << size;
  }
  EXPECT_EQ(upstream.connections(), 0U);
}

// ---- the bandwidth gate ----

TEST_F(RelayTest, RefusesProxiedRequestsWhileALimitIsReachedButServesThePac) {
  struct Case {
    const char* name;
    std::uint64_t session_mb;
    std::uint64_t month_mb;
    std::uint64_t recorded;
    bool month_only;
    bool blocked;
  };
  const std::vector<Case> cases{
      {"session limit reached exactly", 1, 0, bandwidth::mb, false, true},
      {"one byte below the session limit", 1, 0, bandwidth::mb - 1, false, false},
      {"month limit reached in an earlier run", 0, 1, bandwidth::mb, true, true},
      {"no limits", 0, 0, 10 * bandwidth::mb, false, false},
  };
  for (const auto& c : cases) {
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\n\r\n";
    ScriptedServer upstream({answer_and_close(refusal), answer_and_close(refusal)});
    // Records of their own: the last case's connections may still be finishing with theirs.
    RecordSettings limits;
    limits.session_limit_mb = c.session_mb;
    limits.month_limit_mb = c.month_mb;
    rig.records = make_records(rig.data_dir.path() / c.name, limits);
    rig.records->pac.set(std::string(pac_script));
    rig.records->bandwidth->record(c.recorded);
    if (c.month_only) rig.records->bandwidth->reset_session();
    rig.start(upstream.port());

    const auto connect = exchange(connect_head("a.example:443")).bytes;
    const auto plain = exchange("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n").bytes;
    EXPECT_EQ(connect, c.blocked ? replies::bandwidth_limit : replies::connect_refused) << c.name;
    EXPECT_EQ(plain, c.blocked ? replies::bandwidth_limit : refusal) << c.name;
    EXPECT_EQ(exchange(pac_request()).bytes, replies::pac(pac_script)) << c.name;
    EXPECT_EQ(upstream.connections(), c.blocked ? 0U : 2U) << c.name;
    rig.stop();
  }
}

// ---- CONNECT: the dialogue ----

TEST_F(RelayTest, SendsTheExactConnectRequestUpstream) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send(
      "CONNECT shop.example:443 HTTP/1.1\r\nHost: shop.example:443\r\nUser-Agent: Chrome/120\r\n"
      "Proxy-Authorization: Basic Y2xpZW50OnNlY3JldA==\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(client.read_exact(replies::tunnel_open.size()).bytes, replies::tunnel_open);
  round_trip(client, "ping");
  EXPECT_EQ(upstream.received(0), upstream_connect("shop.example:443", first_authorization) + "ping");
}

TEST_F(RelayTest, TakesConnectInAnyLetterCase) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send("connect lower.example:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_exact(replies::tunnel_open.size()).bytes, replies::tunnel_open);
  round_trip(client, "lower");
  EXPECT_EQ(upstream.received(0), upstream_connect("lower.example:443", first_authorization) + "lower");
}

TEST_F(RelayTest, OpensTheTunnelForAStatusOf200WrittenWithAPlusOrLeadingZeros) {
  const std::vector<std::string> answers{"HTTP/1.1 +200 Connection established\r\n\r\n",
                                         "HTTP/1.1 0200 Connection established\r\n\r\n"};
  std::vector<Script> scripts;
  for (const auto& answer : answers) {
    scripts.push_back([answer](ServerConn& conn) {
      conn.read_head();
      conn.write(answer);
      conn.echo();
    });
  }
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  for (const auto& answer : answers) {
    auto client = rig.dial();
    client.send(connect_head("plus.example:443"));
    EXPECT_EQ(client.read_exact(replies::tunnel_open.size()).bytes, replies::tunnel_open) << answer;
    round_trip(client, "through");
  }
  EXPECT_EQ(upstream.connections(), answers.size());
}

TEST_F(RelayTest, DropsClientBytesThatCameWithItsConnectHead) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send(connect_head("shop.example:443") + "\x16\x03\x01 too early");
  EXPECT_EQ(client.read_exact(replies::tunnel_open.size()).bytes, replies::tunnel_open);
  round_trip(client, "after the reply");
  EXPECT_EQ(upstream.received(0),
            upstream_connect("shop.example:443", first_authorization) + "after the reply");
}

TEST_F(RelayTest, ForwardsUpstreamBytesThatFollowIts200WithoutCountingThem) {
  ScriptedServer upstream({[](ServerConn& conn) {
    conn.read_head();
    conn.write(std::string(upstream_200) + "HELLO-FROM-TARGET");
    EXPECT_EQ(conn.read_exact(3), "abc");
    conn.write("xyz");
    conn.shutdown_send();
    conn.read_to_end();
  }});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send(connect_head("early.example:443"));
  const std::string expected = std::string(replies::tunnel_open) + "HELLO-FROM-TARGET";
  EXPECT_EQ(client.read_exact(expected.size()).bytes, expected);
  client.send("abc");
  const auto rest = client.read_to_end();
  EXPECT_EQ(rest.bytes, "xyz");
  client.close();
  EXPECT_TRUE(metered(rig.records->meter, "early.example", 1, 6));
}

TEST_F(RelayTest, AnswersUnreachableWhenTheUpstreamRefusesTheConnection) {
  rig.start(refused.port());
  const auto got = exchange(connect_head("a.example:443"));
  EXPECT_EQ(got.bytes, replies::upstream_unreachable);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(rig.session_id(), first_session_id);
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
  EXPECT_EQ(rig.records->bandwidth->snapshot().session_bytes, 0U);
}

TEST_F(RelayTest, AnswersConnectFailedToEveryOtherAnswer) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"403 with a challenge", "HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic abc\r\n\r\n"},
      {"close without an answer", ""},
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
      {"201 is not 200", "HTTP/1.1 201 Created\r\n\r\n"},
      {"a single word", "HTTP/1.1\r\n\r\n"},
      {"above 16 bits", "HTTP/1.1 65736 Odd\r\n\r\n"},
      {"not UTF-8", "HTTP/1.1 200 \xFF\xFE\r\n\r\n"},
  };
  std::vector<Script> scripts;
  for (const auto& c : cases) scripts.push_back(answer_and_close(c.answer));
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = exchange(connect_head("refused.example:443"));
    EXPECT_EQ(got.bytes, replies::connect_refused) << cases[i].name;
    EXPECT_TRUE(got.ended) << cases[i].name;
    EXPECT_EQ(upstream.connections(), i + 1) << cases[i].name << ": one dial, no retry";
  }
  EXPECT_EQ(rig.session_id(), first_session_id);
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
}

TEST_F(RelayTest, RetriesA407OnceWithANewIdentityAndOpensTheTunnel) {
  ScriptedServer upstream({answer_and_close(std::string(upstream_407)), tunnel_echo()});
  rig.start(upstream.port());
  auto client = open_tunnel("retry.example:443");
  round_trip(client, "through the second socket");

  const std::string id = rig.session_id();
  EXPECT_NE(id, first_session_id);
  EXPECT_EQ(upstream.connections(), 2U);
  EXPECT_EQ(upstream.received(0), upstream_connect("retry.example:443", first_authorization));
  EXPECT_EQ(upstream.received(1), upstream_connect("retry.example:443", RelayRig::authorization_for(id)) +
                                      "through the second socket");

  // Registered under the new label: an idle closer that knows only the new label keeps it.
  EXPECT_EQ(rig.records->tunnels.close_idle_tunnels_at(id, now_ms() + 10'000), 0U);
  EXPECT_EQ(rig.records->tunnels.close_idle_tunnels_at(first_session_id, now_ms() + 10'000), 1U);
  EXPECT_TRUE(client.read_to_end().ended);
}

TEST_F(RelayTest, GivesUpAfterA407OnTheRetry) {
  ScriptedServer upstream(
      {answer_and_close(std::string(upstream_407)), answer_and_close(std::string(upstream_407))});
  rig.start(upstream.port());
  const auto got = exchange(connect_head("denied.example:443"));
  EXPECT_EQ(got.bytes, replies::auth_failed);
  EXPECT_TRUE(got.ended);

  const std::string id = rig.session_id();
  EXPECT_NE(id, first_session_id);
  EXPECT_EQ(upstream.connections(), 2U);
  EXPECT_EQ(upstream.received(0), upstream_connect("denied.example:443", first_authorization));
  EXPECT_EQ(upstream.received(1), upstream_connect("denied.example:443", RelayRig::authorization_for(id)))
      << "the identifier changed once, before the second dial";
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
}

TEST_F(RelayTest, ClosesWithoutReplyOnAnUpstreamHeadPast65536Bytes) {
  ScriptedServer upstream({[](ServerConn& conn) {
    conn.read_head();
    conn.write("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70'000, 'p'));
    conn.read_to_end();
  }});
  rig.start(upstream.port());
  const auto got = exchange(connect_head("huge.example:443"));
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(upstream.wait_finished(0)) << "the relay closes the upstream socket too";
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
}

TEST_F(RelayTest, DialsAHostNameResolvedAtEachDial) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port(), std::nullopt, "localhost");
  auto client = open_tunnel("named.example:443");
  round_trip(client, "resolved");
}

TEST_F(RelayTest, PassesOnTheEndOfAClientThatEndedInsideItsConnectHead) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send("CONNECT part.example:443 HTTP/1.1\r\n");
  client.shutdown_send();
  const auto got = client.read_to_end();
  EXPECT_EQ(got.bytes, replies::tunnel_open);
  EXPECT_TRUE(got.ended);
  EXPECT_TRUE(upstream.wait_finished(0)) << "the upstream saw the client's end";
  EXPECT_EQ(upstream.received(0), upstream_connect("part.example:443", first_authorization));
  EXPECT_TRUE(metered(rig.records->meter, "part.example", 1, 0));
}

TEST_F(RelayTest, OpensAndEndsATunnelWhoseUpstreamClosedRightAfterItsStatusLine) {
  ScriptedServer upstream({answer_and_close("HTTP/1.1 200 Connection established\r\n")});
  rig.start(upstream.port());
  auto client = open_tunnel("gone.example:443");
  const auto got = client.read_to_end();
  EXPECT_TRUE(got.ended) << "the upstream's end reaches the client";
  EXPECT_EQ(got.bytes, "");
  client.close();
  EXPECT_TRUE(metered(rig.records->meter, "gone.example", 1, 0));
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 0; }));
}

// ---- CONNECT: the open tunnel ----

TEST_F(RelayTest, CountsATunnelOnceForItsHost) {
  const std::string down = pattern(50'000);
  ScriptedServer upstream({[&down](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    EXPECT_EQ(conn.read_exact(1'000), pattern(1'000));
    conn.write(down);
    conn.shutdown_send();
    conn.read_to_end();
  }});
  rig.start(upstream.port());
  auto client = open_tunnel("shop.example:8443");
  client.send(pattern(1'000));
  const auto got = client.read_to_end();
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, down);
  client.close();

  EXPECT_TRUE(metered(rig.records->meter, "shop.example", 1, 51'000));
  EXPECT_EQ(rig.records->meter.snapshot().total_bytes, 51'000U);
  EXPECT_TRUE(tracked(*rig.records->bandwidth, 51'000));
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
}

TEST_F(RelayTest, KeepsTheOtherDirectionFlowingAfterAHalfClose) {
  // The client ends first: the upstream sees the end, and still answers.
  ScriptedServer client_first({[](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    EXPECT_EQ(conn.read_to_end(), "request, then end");
    conn.write("answer after the client's end");
  }});
  rig.start(client_first.port());
  {
    auto client = open_tunnel("half.example:443");
    client.send("request, then end");
    client.shutdown_send();
    const auto got = client.read_to_end();
    EXPECT_EQ(got.bytes, "answer after the client's end");
    EXPECT_TRUE(got.ended);
  }
  rig.stop();

  // The upstream ends first: the client sees the end, and can still send.
  Gate ended_seen;
  ScriptedServer upstream_first({[&ended_seen](ServerConn& conn) {
    conn.read_head();
    conn.write(std::string(upstream_200) + "all I have");
    conn.shutdown_send();
    ServerConn::wait(ended_seen);
    EXPECT_EQ(conn.read_to_end(), "sent after the upstream's end");
  }});
  rig.start(upstream_first.port());
  auto client = open_tunnel("half.example:443");
  const auto got = client.read_to_end();
  EXPECT_EQ(got.bytes, "all I have");
  EXPECT_TRUE(got.ended);
  ended_seen.open();
  client.send("sent after the upstream's end");
  client.shutdown_send();
  EXPECT_TRUE(upstream_first.wait_finished(0));
  // "all I have" came with the 200 head, so it is not counted.
  EXPECT_TRUE(metered(rig.records->meter, "half.example", 2, 17 + 29 + 29));
}

TEST_F(RelayTest, CarriesMegabytesBothWaysAtOnce) {
  // Each side writes all it has while it reads, so both directions fill their buffers and wait
  // for room at the same time; the bytes must arrive whole and in order, and count once.
  constexpr std::size_t size = 3'000'000;
  const std::string up = pattern(size);
  const std::string down = pattern(size + 7).substr(7);
  ScriptedServer upstream({[&](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    // Bytes that arrive with the 200 head are passed on uncounted, so the downstream waits for
    // the client's first byte: by then the relay has taken the head and copies the tunnel.
    std::string received = conn.read_exact(1);
    std::thread writer([&] {
      conn.write(down);
      conn.shutdown_send();
    });
    received += conn.read_to_end();
    EXPECT_EQ(received, up);
    writer.join();
  }});
  rig.start(upstream.port());
  auto client = open_tunnel("both.example:443");
  std::thread writer([&] {
    client.send(up);
    client.shutdown_send();
  });
  const auto got = client.read_to_end();
  writer.join();
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, down);
  EXPECT_TRUE(upstream.wait_finished(0));
  EXPECT_TRUE(metered(rig.records->meter, "both.example", 1, 2 * size));
}

TEST_F(RelayTest, WaitsForReadersThatStartLate) {
  // Each reader takes nothing for a while, so the relay fills every buffer on the way, finds its
  // destination full and its source empty, and must go on when the reader comes. The pause only
  // makes those waits likely; what arrives is checked either way.
  constexpr std::size_t size = 24'000'000;
  constexpr auto late = 300ms;
  const std::string up = pattern(size);
  const std::string down = pattern(size + 3).substr(3);

  ScriptedServer tunnel_upstream({[&](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    std::this_thread::sleep_for(late);
    EXPECT_EQ(conn.read_exact(size), up);
    conn.write(down);
    conn.shutdown_send();
    EXPECT_EQ(conn.read_to_end(), "");
  }});
  rig.start(tunnel_upstream.port());
  {
    auto client = open_tunnel("late.example:443");
    std::thread writer([&] {
      client.send(up);
      client.shutdown_send();
    });
    writer.join();
    std::this_thread::sleep_for(late);
    const auto got = client.read_to_end();
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.bytes, down);
  }
  EXPECT_TRUE(tunnel_upstream.wait_finished(0));
  EXPECT_TRUE(metered(rig.records->meter, "late.example", 1, 2 * size));
  rig.stop();

  const std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size);
  ScriptedServer plain_upstream({answer_and_close(head + down)});
  rig.start(plain_upstream.port());
  auto client = rig.dial();
  client.send("GET http://late-plain.example/big HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(late);
  const auto got = client.read_to_end();
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, head + down);
}

TEST_F(RelayTest, CarriesManyTunnelsAtOnce) {
  constexpr std::size_t count = 16;
  std::vector<Script> scripts(count, tunnel_echo());
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  std::vector<Connection> clients;
  for (std::size_t i = 0; i < count; ++i) clients.push_back(open_tunnel("many.example:443"));
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == count; }));
  for (std::size_t i = 0; i < count; ++i) round_trip(clients[i], fmt::format("tunnel {}", i));
  for (auto& client : clients) client.shutdown_send();
  for (auto& client : clients) EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 0; }));
}

// ---- CONNECT: the endings ----

TEST_F(RelayTest, IdleCloserCancelsATunnelOfAnOlderLabel) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = open_tunnel("idle.example:443");
  round_trip(client, "abc");
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 1; }));

  rig.with_session([](session::Session& s) { s.regenerate(); });
  const auto got = client.read_to_end();
  EXPECT_TRUE(got.ended) << "the client is closed, so that it dials again";
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(upstream.wait_finished(0)) << "the upstream socket is closed too";
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 0; }));
  EXPECT_TRUE(metered(rig.records->meter, "idle.example", 1, 6));
}

TEST_F(RelayTest, IdleCloserKeepsATunnelOfTheCurrentLabel) {
  ScriptedServer upstream({tunnel_echo(), tunnel_echo()});
  rig.start(upstream.port());
  auto older = open_tunnel("older.example:443");
  rig.with_session([](session::Session& s) { s.regenerate(); });
  auto current = open_tunnel("current.example:443");

  EXPECT_TRUE(older.read_to_end().ended);
  // Idle far longer than the threshold, through several passes of the closer.
  std::this_thread::sleep_for(1200ms);
  round_trip(current, "still open");
  EXPECT_EQ(rig.records->tunnels.size(), 1U);
}

TEST_F(RelayTest, StickyExpiryWithoutTrafficClosesTheIdleTunnels) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = open_tunnel("sticky.example:443");
  rig.with_session([](session::Session& s) {
    s.sticky = std::chrono::seconds(1);
    s.started = session::Session::Clock::now();
  });
  EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_NE(rig.session_id(), first_session_id) << "the closer applied the expiry";
}

TEST_F(RelayTest, StopClosesAnOpenTunnelAndRecordsItOnce) {
  ScriptedServer upstream({tunnel_echo()});
  const auto port = rig.start(upstream.port());
  auto client = open_tunnel("stopped.example:443");
  round_trip(client, "12345");
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 1; }));

  rig.stop();
  EXPECT_FALSE(Connection::dial(port).valid()) << "the listener is closed when the stop returns";
  // The tunnel ends after the stop, on its own worker; the end of the run's tasks comes after it.
  rig.wait_for_run_end();
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
  const auto row = meter_row(rig.records->meter, "stopped.example");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->requests, 1U);
  EXPECT_EQ(row->bytes, 10U);
  EXPECT_EQ(rig.records->bandwidth->snapshot().month_bytes, 10U);
  EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_TRUE(upstream.wait_finished(0));
}

// Both directions of the tunnel's copy wait for bytes when the runtime goes: dropping their
// reads must free the copy, the task that waits on it and what that task holds, which closes
// the tunnel's sockets and gives the records back.
TEST_F(RelayTest, ARuntimeTornDownUnderAnOpenTunnelFreesAllThatTheTunnelHeld) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = open_tunnel("open.example:443");
  round_trip(client, "waiting");
  ASSERT_TRUE(eventually([&] { return rig.records->tunnels.size() == 1; }));

  rig.end_runtime();
  EXPECT_EQ(rig.records.use_count(), 1) << "a task of the runtime still holds the records";
  EXPECT_EQ(rig.records->tunnels.size(), 0U);
  EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_TRUE(upstream.wait_finished(0));
}

TEST_F(RelayTest, SavesTheMonthCountOnceATunnelBringsFiveMegabytes) {
  const std::string down = pattern(6'000'000);
  ScriptedServer upstream({[&down](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    // Bytes sent with the 200 head would not count; the client's go-ahead keeps them apart.
    conn.read_exact(1);
    conn.write(down);
  }});
  rig.start(upstream.port());
  auto client = open_tunnel("big.example:443");
  client.send("!");
  EXPECT_EQ(client.read_to_end().bytes.size(), down.size());
  client.close();
  EXPECT_TRUE(metered(rig.records->meter, "big.example", 1, down.size() + 1));
  // The meter records first and the tracker right after it, so the file may come a moment later.
  const std::string expected =
      fmt::format(R"({{"month_key":"{}","month_bytes":6000001}})", bandwidth::current_month_key());
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(rig.data_dir.path() / "stats.json", std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()} == expected;
  }));
}

TEST_F(RelayTest, StopEndsConnectionsThatWaitForTheUpstream) {
  const std::vector<std::string> requests{connect_head("wait.example:443"),
                                          "GET http://wait.example/ HTTP/1.1\r\n\r\n"};
  for (const auto& request : requests) {
    ScriptedServer upstream({[](ServerConn& conn) {
      conn.read_head();
      conn.read_to_end();
    }});
    rig.start(upstream.port());
    auto client = rig.dial();
    client.send(request);
    EXPECT_TRUE(eventually([&] { return upstream.received(0).ends_with("\r\n\r\n"); }));
    rig.stop();
    const auto got = client.read_to_end();
    EXPECT_TRUE(got.ended) << request;
    EXPECT_EQ(got.bytes, "") << request;
    EXPECT_TRUE(upstream.wait_finished(0)) << request << ": the upstream socket is closed too";
  }
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
  EXPECT_EQ(rig.records->bandwidth->snapshot().session_bytes, 0U);
}

// ---- lifecycle ----

TEST_F(RelayTest, BindsThePreviousPortAgainAfterAStop) {
  const auto first = rig.start(refused.port());
  rig.stop();
  {
    const Listener somebody_else(first);
    EXPECT_TRUE(somebody_else.valid()) << "the port is free right after the stop";
  }
  EXPECT_EQ(rig.start(refused.port(), first), first);
  EXPECT_EQ(exchange("GET /x HTTP/1.1\r\n\r\n").bytes, replies::not_found());
}

TEST_F(RelayTest, TakesANewPortWhenThePreviousOneIsBusy) {
  const Listener busy;
  ASSERT_TRUE(busy.valid());
  const auto port = rig.start(refused.port(), busy.port());
  EXPECT_NE(port, busy.port());
  EXPECT_NE(port, 0);
  EXPECT_EQ(exchange("GET /x HTTP/1.1\r\n\r\n").bytes, replies::not_found());
}

TEST_F(RelayTest, KeepsCountsAcrossRuns) {
  ScriptedServer upstream({answer_and_close("HTTP/1.1 204 No Content\r\n\r\n"),
                           answer_and_close("HTTP/1.1 204 No Content\r\n\r\n")});
  for (int run = 0; run < 2; ++run) {
    rig.start(upstream.port());
    EXPECT_EQ(exchange("GET http://runs.example/ HTTP/1.1\r\n\r\n").bytes, "HTTP/1.1 204 No Content\r\n\r\n");
    rig.stop();
  }
  EXPECT_TRUE(eventually([&] {
    const auto row = meter_row(rig.records->meter, "runs.example");
    return row && row->requests == 2;
  }));
}

// ---- plain HTTP ----

TEST_F(RelayTest, RewritesThePlainRequestHead) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  ScriptedServer upstream({answer_and_close(answer)});
  rig.start(upstream.port());
  const auto got = exchange(
      "GET http://site.example:8080/path?q=1 HTTP/1.1\r\n"
      "Host: site.example:8080\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "PROXY-AUTHORIZATION: Basic Y2xpZW50\r\n"
      "connection: keep-alive\r\n"
      "Connections: two\r\n"
      "CONNECTION: upgrade\r\n"
      "Accept: */*\r\n"
      "Connection : spaced\r\n"
      "proxy-connectionx: y\r\n"
      "X-Bytes: \xFF\r\n"
      "User-Agent: Client/1\r\n"
      "\r\n");
  EXPECT_EQ(got.bytes, answer);
  const std::string expected =
      "GET http://site.example:8080/path?q=1 HTTP/1.1\r\n"
      "Host: site.example:8080\r\n"
      "Connections: two\r\n"
      "Accept: */*\r\n"
      "Connection : spaced\r\n"
      "proxy-connectionx: y\r\n"
      "X-Bytes: \xEF\xBF\xBD\r\n"
      "User-Agent: Client/1\r\n"
      "Proxy-Authorization: " +
      std::string(first_authorization) +
      "\r\n"
      "Connection: close\r\n"
      "\r\n";
  EXPECT_EQ(upstream.received(0), expected);
  EXPECT_TRUE(metered(rig.records->meter, "site.example", 1, expected.size() + answer.size()));
  EXPECT_TRUE(tracked(*rig.records->bandwidth, expected.size() + answer.size()));
}

TEST_F(RelayTest, OverridesTheUserAgentOnlyWhenAnAgentIsSetAndRewritingIsOn) {
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    bool rewrite;
    bool overridden;
  };
  const std::vector<Case> cases{
      {"agent and rewriting", "Agent/2.0 (X11)", true, true},
      {"rewriting off", "Agent/2.0 (X11)", false, false},
      {"no agent", std::nullopt, true, false},
      {"blank agent", " \t ", true, false},
      // An agent that could add header lines is never written; the client's own lines pass.
      {"agent with CR LF", "Mozilla/5.0\r\nX-Injected: yes\r\nProxy-Authorization: Basic eDp5", true, false},
      {"agent with a lone LF", "Agent\nX-Injected: yes", true, false},
      {"agent with a lone CR", "Agent\rX-Injected: yes", true, false},
      {"agent with another control character", "Agent\x01/1", true, false},
      {"agent with a line separator", "Agent\u2028X-Injected: yes", true, false},
  };
  const std::string client_lines =
      "Host: ua.example\r\nUser-Agent: Client/1\r\nsec-ch-ua: \"A\";v=\"1\"\r\nSec-CH-UA-Mobile: ?0\r\n"
      "SEC-CH-UA-PLATFORM: \"Linux\"\r\nX-Keep: 1\r\n";
  const std::string request_line = "GET http://ua.example/ HTTP/1.1\r\n";
  const std::string ours =
      "Proxy-Authorization: " + std::string(first_authorization) + "\r\nConnection: close\r\n";
  std::vector<Script> scripts(cases.size(), answer_and_close("HTTP/1.1 204 No Content\r\n\r\n"));
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    rig.records->live.set_user_agent(c.agent);
    rig.records->live.set_rewrite_http(c.rewrite);
    exchange(request_line + client_lines + "\r\n");
    const std::string expected = c.overridden ? request_line + "Host: ua.example\r\nX-Keep: 1\r\n" + ours +
                                                    "User-Agent: " + *c.agent + "\r\n\r\n"
                                              : request_line + client_lines + ours + "\r\n";
    EXPECT_TRUE(upstream.wait_finished(i));
    EXPECT_EQ(upstream.received(i), expected) << c.name;
    EXPECT_EQ(upstream.received(i).find("X-Injected"), std::string::npos) << c.name;
  }
}

TEST_F(RelayTest, ForwardsARequestBodyBeyondTheFirstReadWhole) {
  const std::string body = pattern(200'000);
  const std::string answer = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
  std::string head_seen;
  ScriptedServer upstream({[&](ServerConn& conn) {
    head_seen = conn.read_head();
    EXPECT_EQ(conn.read_exact(body.size()), body);
    conn.write(answer);
  }});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send("POST http://upload.example/put HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" +
              body.substr(0, 1'000));
  std::this_thread::sleep_for(50ms);
  client.send(std::string_view(body).substr(1'000));
  EXPECT_EQ(client.read_to_end().bytes, answer);
  EXPECT_TRUE(upstream.wait_finished(0));
  EXPECT_TRUE(
      metered(rig.records->meter, "upload.example", 1, head_seen.size() + body.size() + answer.size()));
}

TEST_F(RelayTest, LeanModeDropsImageVideoAndFontAnswers) {
  struct Case {
    std::string content_type;  // the whole line, or empty for none
    std::string content_length;
    bool lean;
    bool dropped;
    std::uint64_t saved;
  };
  const std::vector<Case> cases{
      {"Content-Type: image/png\r\n", "Content-Length:  1234 \r\n", true, true, 1234},
      {"Content-Type: IMAGE/WEBP\r\n", "Content-Length: +77\r\n", true, true, 77},
      {"Content-Type: video/mp4\r\n", "Content-Length: -5\r\n", true, true, 0},
      {"Content-Type: font/woff2\r\n", "Content-Length: 12ab\r\n", true, true, 0},
      {"content-type: application/font-woff\r\n", "", true, true, 0},
      {"Content-Type: text/html\r\n", "Content-Length: 9\r\n", true, false, 0},
      {"", "Content-Length: 9\r\n", true, false, 0},
      {"Content-Type: image/png\r\n", "Content-Length: 9\r\n", false, false, 0},
  };
  std::vector<Script> scripts;
  for (const auto& c : cases) {
    scripts.push_back(
        answer_and_close("HTTP/1.1 200 OK\r\n" + c.content_type + c.content_length + "\r\nBODYBYTES"));
  }
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string answer_head = "HTTP/1.1 200 OK\r\n" + c.content_type + c.content_length + "\r\n";
    const std::string host = fmt::format("lean{}.example", i);
    rig.records->lean.enabled.store(c.lean);
    const auto saved_before = rig.records->lean.saved_bytes.load();

    const auto got = exchange(fmt::format("GET http://{}/x HTTP/1.1\r\nHost: {}\r\n\r\n", host, host));
    EXPECT_EQ(got.bytes, c.dropped ? std::string(replies::lean_drop) : answer_head + "BODYBYTES")
        << c.content_type;
    EXPECT_EQ(rig.records->lean.saved_bytes.load() - saved_before, c.saved) << c.content_type;
    const auto sent = upstream.received(i).size();
    EXPECT_TRUE(metered(rig.records->meter, host, 1, sent + answer_head.size() + (c.dropped ? 0 : 9)))
        << c.content_type;
  }
}

TEST_F(RelayTest, MetersPlainRequestsByTheTargetsHost) {
  struct Case {
    std::string request_line;
    std::string host;
  };
  const std::vector<Case> cases{
      {"GET http://a.example:8080/x?y HTTP/1.1", "a.example"},
      {"GET http://b.example/ HTTP/1.1", "b.example"},
      {"POST /form HTTP/1.1", ""},
  };
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\nok";
  std::vector<Script> scripts(cases.size(), answer_and_close(answer));
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(exchange(c.request_line + "\r\n\r\n").bytes, answer) << c.request_line;
    EXPECT_EQ(upstream.received(i).substr(0, c.request_line.size()), c.request_line)
        << "the target goes as received";
    const std::uint64_t bytes = upstream.received(i).size() + answer.size();
    total += bytes;
    if (!c.host.empty()) {
      EXPECT_TRUE(metered(rig.records->meter, c.host, 1, bytes)) << c.request_line;
    }
    EXPECT_TRUE(eventually([&] { return rig.records->bandwidth->snapshot().session_bytes == total; }))
        << c.request_line;
  }
  EXPECT_EQ(rig.records->meter.snapshot().domains.size(), 2U) << "an empty host is not metered";
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 2U);
}

TEST_F(RelayTest, RelaysAPlain407UnchangedWithoutRetrying) {
  const std::string answer =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
      "Content-Length: 6\r\n\r\ndenied";
  ScriptedServer upstream({answer_and_close(answer), answer_and_close(answer)});
  rig.start(upstream.port());
  EXPECT_EQ(exchange("GET http://auth.example/ HTTP/1.1\r\n\r\n").bytes, answer);
  EXPECT_EQ(upstream.connections(), 1U);
  EXPECT_EQ(rig.session_id(), first_session_id);
}

TEST_F(RelayTest, AnswersBadGatewayWhenThePlainDialFails) {
  rig.start(refused.port());
  const auto got = exchange("GET http://a.example/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(got.bytes, replies::bad_gateway);
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
  EXPECT_EQ(rig.records->bandwidth->snapshot().session_bytes, 0U);
}

TEST_F(RelayTest, RelaysAnAnswerThatEndsRightAfterItsHead) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  ScriptedServer upstream({answer_and_close(head)});
  rig.start(upstream.port());
  EXPECT_EQ(exchange("GET http://short.example/ HTTP/1.1\r\n\r\n").bytes, head);
  EXPECT_TRUE(metered(rig.records->meter, "short.example", 1, upstream.received(0).size() + head.size()));
}

TEST_F(RelayTest, EndsAPlainExchangeWhoseUpstreamClosedInsideItsHead) {
  const std::vector<std::string> answers{"HTTP/1.1 200 OK\r\nContent-Type: text/plain", ""};
  std::vector<Script> scripts;
  for (const auto& answer : answers) scripts.push_back(answer_and_close(answer));
  ScriptedServer upstream(std::move(scripts));
  rig.start(upstream.port());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string host = fmt::format("closed{}.example", i);
    const auto got = exchange(fmt::format("GET http://{}/ HTTP/1.1\r\n\r\n", host));
    EXPECT_TRUE(got.ended) << answers[i];
    EXPECT_EQ(got.bytes, answers[i]);
    EXPECT_TRUE(metered(rig.records->meter, host, 1, upstream.received(i).size() + answers[i].size()))
        << answers[i];
  }
}

TEST_F(RelayTest, CountsTheBytesOfAnAnswerCutHalfWay) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  const std::string part = pattern(3'000);
  Gate head_arrived;
  Gate part_arrived;
  ScriptedServer upstream({[&](ServerConn& conn) {
    conn.read_head();
    conn.write(head);
    ServerConn::wait(head_arrived);
    conn.write(part);
    ServerConn::wait(part_arrived);
    conn.reset();
  }});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send("GET http://cut.example/big HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_exact(head.size()).bytes, head);
  head_arrived.open();
  EXPECT_EQ(client.read_exact(part.size()).bytes, part);
  part_arrived.open();
  EXPECT_TRUE(client.read_to_end().ended);
  // The part crossed the network before the failure, so it counts.
  EXPECT_TRUE(
      metered(rig.records->meter, "cut.example", 1, upstream.received(0).size() + head.size() + part.size()));
}

TEST_F(RelayTest, SendsNothingAndRecordsNothingWhenTheAnswerHeadIsTooLarge) {
  ScriptedServer upstream({[](ServerConn& conn) {
    conn.read_head();
    conn.write("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70'000, 'p'));
    conn.read_to_end();
  }});
  rig.start(upstream.port());
  const auto got = exchange("GET http://huge.example/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(got.ended);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(upstream.wait_finished(0));
  EXPECT_EQ(rig.records->meter.snapshot().total_requests, 0U);
  EXPECT_EQ(rig.records->bandwidth->snapshot().session_bytes, 0U);
}

// ---- a real client ----

TEST_F(RelayTest, CurlFetchesThePacScript) {
  rig.records->pac.set(std::string(pac_script));
  const auto port = rig.start(refused.port());
  const auto got = curl(fmt::format("--noproxy '*' http://127.0.0.1:{}/proxy.pac", port));
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, pac_script);
}

TEST_F(RelayTest, CurlFetchesAPlainPageThroughTheRelay) {
  const std::string page = "<html><body>plain page</body></html>";
  ScriptedServer upstream({answer_and_close(fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n\r\n{}", page.size(), page))});
  const auto port = rig.start(upstream.port());
  const auto got = curl(fmt::format("-x http://127.0.0.1:{} http://site.example/page", port));
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, page);
  const auto request = upstream.received(0);
  EXPECT_TRUE(request.starts_with("GET http://site.example/page HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("\r\nProxy-Authorization: " + std::string(first_authorization) +
                         "\r\nConnection: close\r\n\r\n"),
            std::string::npos)
      << request;
  EXPECT_EQ(request.find("Proxy-Connection"), std::string::npos) << request;
}

TEST_F(RelayTest, CurlFetchesAPageThroughATunnel) {
  const std::string page = "hello through the tunnel";
  const std::string answer =
      fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(), page);
  ScriptedServer site({answer_and_close(answer)});
  ScriptedServer upstream({[&site](ServerConn& conn) {
    conn.read_head();
    conn.write(upstream_200);
    conn.pipe_to(site.port());
  }});
  const auto port = rig.start(upstream.port());
  const auto got =
      curl(fmt::format("--proxytunnel -x http://127.0.0.1:{} http://127.0.0.1:{}/hello", port, site.port()));
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, page);
  EXPECT_TRUE(site.received(0).starts_with("GET /hello HTTP/1.1\r\n")) << site.received(0);
  EXPECT_TRUE(
      upstream.received(0).starts_with(fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", site.port())));
  EXPECT_TRUE(metered(rig.records->meter, "127.0.0.1", 1, site.received(0).size() + answer.size()));
}

TEST_F(RelayTest, CurlSeesTheRelays502ForARefusedTunnel) {
  ScriptedServer upstream({answer_and_close("HTTP/1.1 403 Forbidden\r\n\r\n")});
  const auto port = rig.start(upstream.port());
  const auto got = curl(fmt::format(
      "--proxytunnel -o /dev/null -w '%{{http_connect}}' -x http://127.0.0.1:{} http://x.example/", port));
  EXPECT_EQ(got.status, 56) << got.out << ": curl's failure to open a tunnel";
  EXPECT_NE(got.out.find("502"), std::string::npos) << got.out;
}

}  // namespace
}  // namespace tarnwick::relay::test
