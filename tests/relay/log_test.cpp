// What the relay writes to the log: every line read back from the file the logger writes.

#include "logging/log.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "relay/support/net.hpp"
#include "relay/support/rig.hpp"
#include "relay/support/server.hpp"
#include "support/reserved_port.hpp"

namespace tarnwick::relay::test {
namespace {

/// Logging is installed once per process, at debug level, into a directory of its own.
class RelayLogTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The static locals keep the directory and the writer handle alive for the rest of the
    // process, and a second setup of the suite reuses them instead of installing logging again.
    static TempDir dir;
    log_dir = dir.path() / "logs";
    ::setenv("TARNWICK_LOG", "tarnwick=debug", 1);
    static const logging::WriterHandle handle = logging::init_logging(log_dir);
    writer = &handle;
  }

  /// Everything written so far.
  static std::string log_text() {
    // Flushing first moves lines still held by the writer into the files before they are read.
    writer->flush();
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
      // Binary mode keeps the CR LF bytes of logged heads unchanged; files are joined in
      // directory-iteration order.
      std::ifstream in(entry.path(), std::ios::binary);
      text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  /// True once `line` (a level, a target, a message and its fields) has been written.
  static bool logged(std::string_view line) {
    // Retries because a line may be written only after the call that causes it has returned.
    return eventually([line] { return log_text().find(line) != std::string::npos; });
  }

  /// How many times `line` has been written so far.
  static std::size_t count(std::string_view line) {
    const std::string text = log_text();
    std::size_t n = 0;
    // Each search resumes after the end of the last match, so overlapping occurrences count once;
    // the text is read once, with no waiting.
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }

  // Static because the directory and writer belong to the logging that is installed once for the
  // whole process, not to any one test.
  static inline std::filesystem::path log_dir;
  static inline const logging::WriterHandle* writer = nullptr;
  /// The upstream of a relay that must not reach one: nothing else can take the port meanwhile.
  const tarnwick::test::ReservedPort refused;
  RelayRig rig;
};

TEST_F(RelayLogTest, LogsStartsStopsAndThePortChoice) {
  // Lines are matched with their level field and trailing newline. Levels are padded to five
  // characters, hence the leading space before INFO and WARN but none before DEBUG.
  const auto port = rig.start(refused.port());
  EXPECT_TRUE(logged(fmt::format(" INFO tarnwick::relay: relay started port={} upstream=127.0.0.1\n", port)));
  rig.stop();
  EXPECT_TRUE(logged(fmt::format(" INFO tarnwick::relay: relay stopped port={}\n", port)));

  EXPECT_EQ(rig.start(refused.port(), port), port);
  EXPECT_TRUE(logged(fmt::format(
      " INFO tarnwick::relay: relay re-bound its previous port (PAC URL stays valid) port={}\n", port)));
  rig.stop();
  // Only the re-bind has used this port so far, so any warning about it being unavailable would be
  // wrong.
  EXPECT_EQ(log_text().find(fmt::format("previous relay port {} is unavailable", port)), std::string::npos);

  // Holding a listener on a port makes it the busy previous port, which forces the relay to pick a
  // new one and warn.
  const Listener busy;
  rig.start(refused.port(), busy.port());
  EXPECT_TRUE(logged(fmt::format(
      " WARN tarnwick::relay: previous relay port {} is unavailable; taking a new port (relaunch the proxied "
      "Chrome so it picks up the new PAC URL)\n",
      busy.port())));
}

TEST_F(RelayLogTest, LogsAnOversizedHeadAsTheEndOfTheConnection) {
  rig.start(refused.port());
  auto client = rig.dial();
  // head_limit + 1 bytes with no blank line can never complete a head.
  client.send(std::string(head_limit + 1, 'x'));
  EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_TRUE(logged("DEBUG tarnwick::relay: connection ended: request head too large\n"));
}

TEST_F(RelayLogTest, LogsBothDialsAndTheNewIdentityOfA407Retry) {
  // Both answers are 407, so the relay rotates the session id, retries once and then gives up with
  // auth_failed; 123456 is the id the rig starts with, and session_id returns the new one.
  ScriptedServer upstream(
      {answer_and_close(std::string(upstream_407)), answer_and_close(std::string(upstream_407))});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send(connect_head("t407.example:443"));
  EXPECT_EQ(client.read_to_end().bytes, replies::auth_failed);
  const std::string id = rig.session_id();

  const std::string lines[] = {
      "DEBUG tarnwick::relay::proxy: upstream CONNECT: dialing fresh socket with session id "
      "target=t407.example:443 session=123456 attempt=0\n",
      " WARN tarnwick::relay::proxy: upstream 407; rotating identity and retrying target=t407.example:443\n",
      fmt::format(
          " INFO tarnwick::session: New Identity: regenerated session id (applies to new connections) "
          "old=123456 new={} geo=newyork\n",
          id),
      fmt::format("DEBUG tarnwick::relay::proxy: upstream CONNECT: dialing fresh socket with session id "
                  "target=t407.example:443 session={} attempt=1\n",
                  id),
      " WARN tarnwick::relay::proxy: upstream 407 after retry: proxy auth failed target=t407.example:443\n",
  };
  // Waits for the last line first, since it is written last; the loop below then checks every line
  // in order, each search starting at the previous match.
  EXPECT_TRUE(logged(lines[4]));
  const std::string text = log_text();
  std::size_t previous = 0;
  for (const auto& line : lines) {
    const auto at = text.find(line, previous);
    EXPECT_NE(at, std::string::npos) << "missing or out of order: " << line;
    if (at != std::string::npos) previous = at;
  }
}

TEST_F(RelayLogTest, LogsARefusedConnectWithItsCodeAndTheCredentialsRedacted) {
  // Three refusals: a 403 whose Proxy-Authenticate value must be redacted, an empty answer logged
  // with code 0, and a "+404" status that parse_status reads as 404. The full upstream head is
  // logged with its CR LF bytes.
  ScriptedServer upstream(
      {answer_and_close("HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic abc\r\n\r\n"),
       answer_and_close(""), answer_and_close("HTTP/1.1 +404 Not Found\r\n\r\n")});
  rig.start(upstream.port());
  for (const auto* target : {"r403.example:443", "r0.example:443", "r404.example:443"}) {
    auto client = rig.dial();
    client.send(connect_head(target));
    EXPECT_EQ(client.read_to_end().bytes, replies::connect_refused);
  }
  EXPECT_TRUE(logged(
      " WARN tarnwick::relay::proxy: upstream CONNECT refused: HTTP/1.1 403 Forbidden\r\n"
      "Proxy-Authenticate: Basic \xC2\xABredacted\xC2\xBB\r\n\r\n target=r403.example:443 code=403\n"));
  EXPECT_TRUE(
      logged(" WARN tarnwick::relay::proxy: upstream CONNECT refused:  target=r0.example:443 code=0\n"));
  EXPECT_TRUE(logged(" WARN tarnwick::relay::proxy: upstream CONNECT refused: HTTP/1.1 +404 Not Found\r\n\r\n "
                     "target=r404.example:443 code=404\n"));
  EXPECT_EQ(log_text().find("Basic abc"), std::string::npos);
}

TEST_F(RelayLogTest, LogsAFailedDialOnBothPaths) {
  constexpr std::string_view line =
      " WARN tarnwick::relay::proxy: upstream connect failed: Connection refused\n";
  // The log is shared by every test in the process, so the count is taken against a starting
  // value; one failure comes from the CONNECT path and one from the plain GET path.
  const auto before = count(line);
  rig.start(refused.port());
  for (const std::string& request :
       {connect_head("down.example:443"), std::string("GET http://down.example/ HTTP/1.1\r\n\r\n")}) {
    auto client = rig.dial();
    client.send(request);
    EXPECT_TRUE(client.read_to_end().ended);
  }
  EXPECT_TRUE(eventually([&] { return count(line) == before + 2; }));
}

TEST_F(RelayLogTest, LogsThePlainDialWithItsTargetAndLabel) {
  ScriptedServer upstream({answer_and_close("HTTP/1.1 204 No Content\r\n\r\n")});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send("GET http://plain.example/x HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read_to_end().ended);
  // The plain path logs the full target URL together with the starting session id.
  EXPECT_TRUE(
      logged("DEBUG tarnwick::relay::proxy: upstream HTTP: dialing fresh with session id "
             "target=http://plain.example/x session=123456\n"));
}

TEST_F(RelayLogTest, LogsHowEachTunnelEnded) {
  // The three upstreams give three ends: a client half-close closes the tunnel cleanly, a reset
  // after four bytes ends it with the I/O error, and a change of identity closes the idle one.
  ScriptedServer upstream({
      tunnel_echo(),
      [](ServerConn& conn) {
        conn.read_head();
        conn.write(upstream_200);
        // Reads the four bytes of "ping" first, so the reset comes after the client's data has
        // arrived.
        conn.read_exact(4);
        conn.reset();
      },
      tunnel_echo(),
  });
  rig.start(upstream.port());

  auto done = rig.dial();
  done.send(connect_head("done.example:443"));
  done.read_exact(replies::tunnel_open.size());
  done.shutdown_send();
  EXPECT_TRUE(done.read_to_end().ended);
  EXPECT_TRUE(logged("DEBUG tarnwick::relay::proxy: tunnel closed target=done.example:443\n"));

  auto reset = rig.dial();
  reset.send(connect_head("reset.example:443"));
  reset.read_exact(replies::tunnel_open.size());
  reset.send("ping");
  EXPECT_TRUE(reset.read_to_end().ended);
  EXPECT_TRUE(logged(
      "DEBUG tarnwick::relay::proxy: tunnel io ended: Connection reset by peer target=reset.example:443\n"));

  auto idle = rig.dial();
  idle.send(connect_head("idle.example:443"));
  idle.read_exact(replies::tunnel_open.size());
  // Regenerating before the tunnel is registered would leave nothing for the idle scan to close.
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 1; }));
  rig.with_session([](session::Session& s) { s.regenerate(); });
  EXPECT_TRUE(idle.read_to_end().ended);
  EXPECT_TRUE(
      logged("DEBUG tarnwick::relay::proxy: closed idle tunnel on identity change; client re-dials fresh "
             "target=idle.example:443\n"));
  EXPECT_TRUE(logged(" INFO tarnwick::relay: closed idle tunnels after identity change closed=1\n"));
}

// Stopping the relay ends the tunnel quietly. Once the meter has counted the request, the target
// must appear in exactly one line, the dial.
TEST_F(RelayLogTest, StopEndsATunnelWithoutALineOfItsOwn) {
  ScriptedServer upstream({tunnel_echo()});
  rig.start(upstream.port());
  auto client = rig.dial();
  client.send(connect_head("stopped.example:443"));
  client.read_exact(replies::tunnel_open.size());
  EXPECT_TRUE(eventually([&] { return rig.records->tunnels.size() == 1; }));
  rig.stop();
  EXPECT_TRUE(client.read_to_end().ended);
  EXPECT_TRUE(eventually([&] { return rig.records->meter.snapshot().total_requests == 1; }));
  const std::string text = log_text();
  EXPECT_EQ(count("target=stopped.example:443"), 1U) << "only the dial mentions the tunnel:\n" << text;
}

}  // namespace
}  // namespace tarnwick::relay::test
