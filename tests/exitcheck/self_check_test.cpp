// The session self-check's three outcomes, as the lines it leaves in the log.

#include "exitcheck/self_check.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "exitcheck/support.hpp"
#include "logging/log.hpp"
#include "session/session.hpp"

namespace tarnwick::exitcheck {
namespace {

using test::http_reply;
using test::Reply;
using test::ScriptedServer;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;

// The geolocation host used for every lookup in these tests.
constexpr std::string_view geo_host = "ip-api.test";
// The line logged when one of the two exits is lacking; it is matched as a suffix, so whatever the
// logger writes before the level is not compared.
constexpr std::string_view skipped_line =
    " INFO tarnwick::commands: session self-check skipped (upstream didn't return two IPs; likely a "
    "transient "
    "hiccup).";

// The expected line when both exits came back and differ, named first and second in the order the
// probes were asked.
std::string ok_line(std::string_view first, std::string_view second) {
  return " INFO tarnwick::commands: session self-check OK: distinct session ids gave distinct exit IPs (" +
         std::string(first) + " vs " + std::string(second) + ").";
}

std::string same_exit_line(std::string_view exit) {
  return " WARN tarnwick::commands: session self-check: two different session ids returned the SAME exit IP "
         "(" +
         std::string(exit) +
         "). The upstream may not be honoring the session slot — if New Identity has no effect, this is why. "
         "Username format left unchanged.";
}

// The process-wide log, started once with the default filter in a directory of its own.
class Log {
 public:
  // A function-local static, so logging is initialised once for the whole test binary and shared
  // by every test.
  static Log& instance() {
    static Log log;
    return log;
  }
  /// The lines written since the previous call.
  std::vector<std::string> new_lines() {
    // Flushed first so lines still buffered in the writer reach the files before they are read.
    handle_.flush();
    std::string all;
    // Every file in the directory is read and joined, so lines are found in whichever file the
    // logger wrote.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Only the bytes past the previous total are new; std::min keeps substr from throwing if the
    // joined text ever comes out shorter than before.
    std::istringstream fresh(all.substr(std::min(seen_, all.size())));
    // Remembered so that the next call skips everything returned now.
    seen_ = all.size();
    std::vector<std::string> lines;
    for (std::string line; std::getline(fresh, line);) lines.push_back(line);
    return lines;
  }

 private:
  Log() {
    ::unsetenv("TARNWICK_LOG");
    // The variable is cleared just before this call so the default filter applies rather than one
    // taken from the environment.
    handle_ = logging::init_logging(dir_.path());
  }
  tarnwick::test::TempDir dir_;
  logging::WriterHandle handle_;
  std::size_t seen_ = 0;
};

class SelfCheck : public testing::Test {
 protected:
  // Discards lines left by earlier tests, so each test sees only what it logs itself.
  void SetUp() override { (void)Log::instance().new_lines(); }

  void run_against(std::uint16_t upstream_port, std::string country = "us", std::string geo = "newyork") {
    runner_.run(run_self_check(runner_.pool(),
                               test::loopback_creds(upstream_port, std::move(country), std::move(geo)),
                               test::service(std::string(geo_host))));
  }
  // One probe lookup under session_id, giving the exit address or nullopt when none came back.
  std::optional<std::string> exit_of(std::uint16_t upstream_port, std::string_view session_id) {
    return runner_.run(exit_ip_through_upstream(runner_.pool(), test::loopback_creds(upstream_port),
                                                std::string(session_id),
                                                test::service(std::string(geo_host))));
  }

  test::Runner runner_;
};

TEST_F(SelfCheck, DistinctExitsAreReportedInTheOrderAsked) {
  test::SimProcess sim;
  // The exits are learnt beforehand through the same simulator, so that the expected line can name
  // them.
  const auto first = exit_of(sim.port(), first_probe_session);
  const auto second = exit_of(sim.port(), second_probe_session);
  ASSERT_TRUE(first && second);
  (void)Log::instance().new_lines();
  // The probe lookups above log too; the drain just before this call leaves only the self-check's
  // own line to match.
  run_against(sim.port());
  // ElementsAre demands exactly one new line.
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(ok_line(*first, *second))));
}

TEST_F(SelfCheck, TheSameExitIsAWarning) {
  // With --same-exit every session id leaves through one address, so a single probe gives the exit
  // the warning must name.
  test::SimProcess sim({"--same-exit"});
  const auto exit = exit_of(sim.port(), first_probe_session);
  ASSERT_TRUE(exit);
  (void)Log::instance().new_lines();
  run_against(sim.port());
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(same_exit_line(*exit))));
}

struct MissingCase {
  std::string_view name;
  // Replies handed out in request order, with the last one reused for any further request.
  std::vector<Reply> replies;
  friend void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }
};

class SelfCheckSkipped : public SelfCheck, public testing::WithParamInterface<MissingCase> {};

TEST_P(SelfCheckSkipped, WhenEitherAnswerIsMissing) {
  ScriptedServer upstream(GetParam().replies);
  run_against(upstream.port());
  // Both requests must reach the peer even when the first answer was unusable, so the check does
  // not stop at the first failure.
  EXPECT_EQ(upstream.heads().size(), 2U) << "both identifiers are asked whatever the first gave";
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(skipped_line)));
}

// SecondFails answers the second request with no bytes, then closes the connection. FirstFails
// answers first with an object lacking query, which the reader refuses. BothFail has a single 407
// reply, which is reused for both requests.
INSTANTIATE_TEST_SUITE_P(
    Answers, SelfCheckSkipped,
    testing::Values(MissingCase{"SecondFails", {{http_reply("200 OK", R"({"query":"192.0.2.1"})")}, {""}}},
                    MissingCase{
                        "FirstFails",
                        {{http_reply("200 OK", "{}")}, {http_reply("200 OK", R"({"query":"192.0.2.1"})")}}},
                    MissingCase{"BothFail", {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelfCheck, ARefusingUpstreamIsSkipped) {
  // The simulator wants a password other than the one loopback_creds sends, so both probes are
  // refused.
  test::SimProcess sim({"--password", "other"});
  run_against(sim.port());
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(skipped_line)));
}

// One after the other, under the credentials' own country and geo.
TEST_F(SelfCheck, AsksBothProbesInTurnWithTheCredentialsLocation) {
  // Two distinct exits, answered in order to the first and the second request.
  ScriptedServer upstream({{http_reply("200 OK", R"({"query":"192.0.2.1"})")},
                           {http_reply("200 OK", R"({"query":"192.0.2.2"})")}});
  run_against(upstream.port(), "de", "berlin");
  const auto heads = upstream.heads();
  ASSERT_EQ(heads.size(), 2U);
  // The first request carries session 900009 and the second 100001, each in a username made of
  // account, country, geo and session id joined by dashes.
  EXPECT_THAT(heads[0], HasSubstr(session::proxy_authorization("acct-de-berlin-900009", "pw")));
  EXPECT_THAT(heads[1], HasSubstr(session::proxy_authorization("acct-de-berlin-100001", "pw")));
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(ok_line("192.0.2.1", "192.0.2.2"))));
}

TEST_F(SelfCheck, ExitsAreComparedByteForByte) {
  ScriptedServer upstream({{http_reply("200 OK", R"({"query":"192.0.2.1"})")},
                           {http_reply("200 OK", R"({"query":"192.0.2.1 "})")}});
  run_against(upstream.port());
  EXPECT_THAT(Log::instance().new_lines(), ElementsAre(EndsWith(ok_line("192.0.2.1", "192.0.2.1 "))));
}

// The spawned task asks the built-in service host; the simulator answers for it locally.
TEST_F(SelfCheck, StartedAsATaskOfItsOwnWithTheBuiltInService) {
  // The simulator answers for the built-in service's host, so the spawned self-check, which is
  // given no service, still gets exits.
  test::SimProcess sim({"--geo-host", upstream_lookup_service().host});
  const auto handle = start_self_check(runner_.executor(), runner_.pool(), test::loopback_creds(sim.port()));
  // join waits for the spawned task, so its line is written before the log is read.
  runner_.run(handle.join());
  const auto lines = Log::instance().new_lines();
  ASSERT_EQ(lines.size(), 1U);
  // Only the start is matched, because the simulator picks the two exits.
  EXPECT_THAT(lines[0], HasSubstr(" INFO tarnwick::commands: session self-check OK: "));
}

}  // namespace
}  // namespace tarnwick::exitcheck
