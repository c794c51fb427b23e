/*
 * Checks the traffic and bandwidth commands through CommandFixture: the per-domain meter with its
 * snapshot and clear, and the session and month limits. Limits are stored in megabytes, both in
 * memory and in config.json, but answered in bytes. Counts are fed straight into the app's meter
 * and bandwidth records, and the `bandwidth` helper builds the exact expected bandwidth_state
 * text, so the comparisons also pin key order.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/support.hpp"

namespace tarnwick::commands {
namespace {

using test::answered;
using test::CommandFixture;
using test::Result;

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

// fmt prints the bool as true or false, matching JSON, and the doubled braces produce literal
// braces.
std::string bandwidth(std::uint64_t session_bytes, std::uint64_t session_limit, std::uint64_t month_bytes,
                      std::uint64_t month_limit, bool over) {
  return fmt::format(
      R"({{"sessionBytes":{},"sessionLimit":{},"monthBytes":{},"monthLimit":{},"overLimit":{}}})",
      session_bytes, session_limit, month_bytes, month_limit, over);
}

class Traffic : public CommandFixture {};

// big.example comes first with 500 bytes. a.example has two requests because a zero-byte record
// still counts. Totals are 4 requests and 520 bytes. Clearing empties only the meter, so
// bandwidth_state still shows 520 for both session and month. Limits of 0 do not mark it as over.
TEST_F(Traffic, SnapshotAnswersTheMeterSortedAndClearEmptiesOnlyTheMeter) {
  EXPECT_EQ(invoke("traffic_snapshot"), answered(R"({"domains":[],"totalRequests":0,"totalBytes":0})"));
  app_.state().records->meter.record("b.example", 10);
  app_.state().records->meter.record("a.example", 10);
  app_.state().records->meter.record("big.example", 500);
  app_.state().records->meter.record("a.example", 0);
  app_.state().records->bandwidth->record(520);
  EXPECT_EQ(
      invoke("traffic_snapshot"),
      answered(R"({"domains":[{"domain":"big.example","requests":1,"bytes":500},)"
               R"({"domain":"a.example","requests":2,"bytes":10},)"
               R"({"domain":"b.example","requests":1,"bytes":10}],"totalRequests":4,"totalBytes":520})"));

  EXPECT_EQ(invoke("traffic_clear"), answered("null"));
  EXPECT_EQ(invoke("traffic_snapshot"), answered(R"({"domains":[],"totalRequests":0,"totalBytes":0})"));
  EXPECT_EQ(invoke("bandwidth_state"), answered(bandwidth(520, 0, 520, 0, false)));
}

// Megabytes are multiplied by 1048576, so 10 gives 10485760. 2^44−1 MB still fits in 64 bits,
// while 2^44 MB (2^64 bytes) and max_u64 MB both saturate to max_u64 in the answer. The saved and
// in-memory values remain the megabytes as given.
TEST_F(Traffic, LimitsAreSetLiveSavedInMbAndAnsweredInBytes) {
  const struct {
    std::uint64_t session_mb;
    std::uint64_t month_mb;
    std::uint64_t session_limit;
    std::uint64_t month_limit;
  } cases[] = {
      {10, 20, 10485760, 20971520},
      {0, 0, 0, 0},
      {(std::uint64_t{1} << 44) - 1, std::uint64_t{1} << 44, ((std::uint64_t{1} << 44) - 1) * 1048576,
       max_u64},
      {max_u64, 1, max_u64, 1048576},
  };
  for (const auto& c : cases) {
    const Result result = invoke("set_bandwidth_limits",
                                 fmt::format(R"({{"sessionMb":{},"monthMb":{}}})", c.session_mb, c.month_mb));
    EXPECT_EQ(result, answered(bandwidth(0, c.session_limit, 0, c.month_limit, false)));
    EXPECT_EQ(app_.state().records->bandwidth->snapshot().session_limit, c.session_limit);
    EXPECT_EQ(saved_json()["session_limit_mb"], c.session_mb);
    EXPECT_EQ(saved_json()["month_limit_mb"], c.month_mb);
    EXPECT_EQ(memory().session_limit_mb, c.session_mb);
  }
}

// 2,000,000 recorded bytes exceed a 1 MB (1048576-byte) session limit, so the new limit is over
// the moment it is set.
TEST_F(Traffic, ALimitBelowTheCountIsReachedAtOnce) {
  app_.state().records->bandwidth->record(2000000);
  EXPECT_EQ(invoke("set_bandwidth_limits", R"({"sessionMb":1,"monthMb":0})"),
            answered(bandwidth(2000000, 1048576, 2000000, 0, true)));
  EXPECT_TRUE(app_.state().records->bandwidth->over_limit());
  EXPECT_EQ(invoke("bandwidth_state"), answered(bandwidth(2000000, 1048576, 2000000, 0, true)));
}

// The cases are a missing key, a negative number, a fraction, a string and 2^64, too large for 64
// bits. Each rejection names the bad key, and the earlier limits of 3 and 4 MB survive in the
// answer, in the file and in memory.
TEST_F(Traffic, IllFormedLimitsAreRejectedAndNeitherLimitChanges) {
  ASSERT_TRUE(invoke("set_bandwidth_limits", R"({"sessionMb":3,"monthMb":4})").resolved);
  const struct {
    const char* args;
    const char* key;
  } cases[] = {
      {R"({"sessionMb":5})", "monthMb"},
      {R"({"sessionMb":-1,"monthMb":5})", "sessionMb"},
      {R"({"sessionMb":1.5,"monthMb":5})", "sessionMb"},
      {R"({"sessionMb":5,"monthMb":"5"})", "monthMb"},
      {R"({"sessionMb":5,"monthMb":18446744073709551616})", "monthMb"},
  };
  for (const auto& c : cases) {
    const Result result = invoke("set_bandwidth_limits", c.args);
    EXPECT_FALSE(result.resolved) << c.args;
    EXPECT_NE(result.json.find(c.key), std::string::npos) << result.json;
  }
  EXPECT_EQ(invoke("bandwidth_state"), answered(bandwidth(0, 3 * 1048576, 0, 4 * 1048576, false)));
  EXPECT_EQ(saved_json()["session_limit_mb"], 3);
  EXPECT_EQ(memory().month_limit_mb, 4U);
}

// Even with saving broken, the new limits apply live and in memory, and no persist-failure line is
// logged.
TEST_F(Traffic, AFailedSaveIsNeitherReportedNorLogged) {
  break_saving();
  EXPECT_EQ(invoke("set_bandwidth_limits", R"({"sessionMb":7,"monthMb":8})"),
            answered(bandwidth(0, 7 * 1048576, 0, 8 * 1048576, false)));
  EXPECT_EQ(memory().session_limit_mb, 7U);
  EXPECT_EQ(app_.log_text().find("failed to persist config"), std::string::npos) << app_.log_text();
}

}  // namespace
}  // namespace tarnwick::commands
