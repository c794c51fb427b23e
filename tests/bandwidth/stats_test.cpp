/*
 * Tests the bandwidth module's pure pieces: strict reading and compact writing of the monthly
 * Stats record, the key order of BandwidthState's JSON, the shape of the current month key, month
 * keys for instants on both sides of local month boundaries, and the megabyte-to-byte limit.
 * Parsing is table-driven: each ParseCase holds a text and either the month_bytes a valid read
 * must yield or nothing when the text must be refused. The MonthKeys cases set TZ to a POSIX zone
 * string and call tzset before building the object, then call tzset again once the zone's scope
 * has closed.
 */
#include <cstdint>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bandwidth/bandwidth.hpp"
#include "support/scoped_env.hpp"

namespace tarnwick::bandwidth {
namespace {

// One parse input whose month_bytes is also the verdict, so a case cannot expect success without
// fixing the count it must read.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> month_bytes;  // none: the text is not a valid Stats
};

class StatsParse : public testing::TestWithParam<ParseCase> {};

// The presence check is an ASSERT so that a wrong verdict stops the test before the expected count
// is dereferenced for a case that has none.
TEST_P(StatsParse, FollowsTheStrictRules) {
  const auto stats = Stats::parse(GetParam().text);
  ASSERT_EQ(stats.has_value(), GetParam().month_bytes.has_value());
  if (stats) {
    // Every accepted text in the table carries the key 2024-05, so the key is checked once here
    // rather than per case.
    EXPECT_EQ(stats->month_key, "2024-05");
    EXPECT_EQ(stats->month_bytes, *GetParam().month_bytes);
  }
}

// Accepted are members in any order, unknown members with nested values, the two-element array
// form, surrounding white space, and counts up to 18446744073709551615, the largest uint64_t.
// Refused are one more than that, a sign, a fraction or exponent even when the value is integral,
// a quoted count or numeric key, a repeated key, a missing or extra element, any text before or
// after the value, and a top-level scalar.
INSTANTIATE_TEST_SUITE_P(
    Texts, StatsParse,
    testing::Values(
        ParseCase{"as_written", R"({"month_key":"2024-05","month_bytes":6000000})", 6000000},
        ParseCase{"any_order", R"({"month_bytes":1,"month_key":"2024-05"})", 1},
        ParseCase{"extra_keys", R"({"v":[1,{"a":null}],"month_key":"2024-05","x":"y","month_bytes":2})", 2},
        ParseCase{"array_form", R"(["2024-05",3])", 3},
        ParseCase{"white_space", " \t\r\n{ \"month_key\" : \"2024-05\" ,\n\"month_bytes\" : 4 }\n", 4},
        ParseCase{"largest", R"({"month_key":"2024-05","month_bytes":18446744073709551615})",
                  18446744073709551615ULL},
        ParseCase{"too_large", R"({"month_key":"2024-05","month_bytes":18446744073709551616})", std::nullopt},
        ParseCase{"negative", R"({"month_key":"2024-05","month_bytes":-1})", std::nullopt},
        ParseCase{"fraction", R"({"month_key":"2024-05","month_bytes":1.5})", std::nullopt},
        ParseCase{"integral_fraction", R"({"month_key":"2024-05","month_bytes":1.0})", std::nullopt},
        ParseCase{"exponent", R"({"month_key":"2024-05","month_bytes":1e3})", std::nullopt},
        ParseCase{"string_count", R"({"month_key":"2024-05","month_bytes":"5"})", std::nullopt},
        ParseCase{"numeric_key", R"({"month_key":202405,"month_bytes":5})", std::nullopt},
        ParseCase{"duplicate_key", R"({"month_key":"2024-05","month_key":"2024-05","month_bytes":5})",
                  std::nullopt},
        ParseCase{"missing_count", R"({"month_key":"2024-05"})", std::nullopt},
        ParseCase{"array_short", R"(["2024-05"])", std::nullopt},
        ParseCase{"array_long", R"(["2024-05",1,2])", std::nullopt},
        ParseCase{"array_swapped", R"([5,"2024-05"])", std::nullopt},
        ParseCase{"not_json", "month_key=2024-05", std::nullopt}, ParseCase{"empty", "", std::nullopt},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"month_key\":\"2024-05\",\"month_bytes\":5}",
                  std::nullopt},
        ParseCase{"trailing_text", R"({"month_key":"2024-05","month_bytes":5}x)", std::nullopt},
        ParseCase{"cut_short", R"({"month_key":"2024-05","month_by)", std::nullopt},
        ParseCase{"top_level_number", "5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatsWrite, IsCompactWithTheKeyFirst) {
  EXPECT_EQ((Stats{"2024-05", 6000000}).to_json(), R"({"month_key":"2024-05","month_bytes":6000000})");
  EXPECT_EQ((Stats{"a\"\\\n", 18446744073709551615ULL}).to_json(),
            R"({"month_key":"a\"\\\n","month_bytes":18446744073709551615})");
}

// Whatever to_json writes, parse must take back with both fields unchanged.
TEST(StatsWrite, ReadsBackWhatItWrote) {
  const Stats written{"2031-12", 123456789};
  const auto read = Stats::parse(written.to_json());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->month_key, written.month_key);
  EXPECT_EQ(read->month_bytes, written.month_bytes);
}

// The camel-case keys come in this fixed order; the largest uint64_t is written in full, and a
// default-constructed state writes zeros and false.
TEST(BandwidthStateWrite, HasTheFiveKeysInOrder) {
  const BandwidthState state{1, 0, 18446744073709551615ULL, 1048576, true};
  EXPECT_EQ(state.to_json(),
            R"({"sessionBytes":1,"sessionLimit":0,"monthBytes":18446744073709551615,"monthLimit":1048576,)"
            R"("overLimit":true})");
  EXPECT_EQ(BandwidthState{}.to_json(),
            R"({"sessionBytes":0,"sessionLimit":0,"monthBytes":0,"monthLimit":0,"overLimit":false})");
}

// The key must be four digits, a hyphen and a month from 01 to 12; on failure the key itself is
// printed.
TEST(MonthKey, IsYearAndMonth) {
  EXPECT_TRUE(std::regex_match(current_month_key(), std::regex(R"(\d{4}-(0[1-9]|1[0-2]))")))
      << current_month_key();
}

// One instant after another through the same MonthKeys, in a zone of the case's own: the month
// held from one instant must never answer for an instant outside it.
struct MonthStep {
  // Broken-down time that timegm reads as UTC, whatever zone is set.
  std::tm utc;
  // The month key expected in the case's zone for that instant.
  const char* key;
};

struct MonthKeysCase {
  const char* name;
  // A POSIX TZ string put into the environment for the case's steps.
  const char* zone;
  std::vector<MonthStep> steps;
};

// Stores the year as years since 1900 and the month from 0, so utc(2026, 12, 31, 23, 0, 0) gives
// tm_year 126 and tm_mon 11; every other field stays zero.
std::tm utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

class MonthKeysAcrossBoundaries : public testing::TestWithParam<MonthKeysCase> {};

TEST_P(MonthKeysAcrossBoundaries, ChangeAtTheFirstLocalInstantOfAMonth) {
  // A copy, because timegm takes a non-const tm and may normalise its fields.
  std::vector<MonthStep> steps = GetParam().steps;
  {
    const test::ScopedEnv zone("TZ", GetParam().zone);
    // Makes the C library read the TZ just set, so local-time conversions use the case's zone
    // rather than the earlier one.
    tzset();
    MonthKeys keys;
    for (auto& step : steps) {
      const std::time_t instant = timegm(&step.utc);
      EXPECT_EQ(keys.at(instant), step.key) << "at " << instant;
    }
  }
  // Runs after the block closes so that the zone is read again once the ScopedEnv is gone.
  tzset();
}

// CET-1CEST is UTC+1 in winter and UTC+2 in summer, so 2026-12-31 23:00:00 UTC is midnight on 1
// January and 2026-06-30 22:00:00 UTC midnight on 1 July. AAA3BBB is UTC-3, or UTC-2 in summer
// time: 2026-11-01 03:00:00 UTC would be midnight, which is skipped to 01:00, so 2026-11;
// 2027-03-01 02:30:00 UTC is 23:30 on 28 February in the repeated hour, so still 2027-02.
INSTANTIATE_TEST_SUITE_P(
    Zones, MonthKeysAcrossBoundaries,
    testing::Values(MonthKeysCase{"CentralEurope",
                                  "CET-1CEST,M3.5.0,M10.5.0/3",
                                  {{utc(2026, 12, 15, 12, 0, 0), "2026-12"},
                                   {utc(2026, 12, 31, 22, 59, 59), "2026-12"},
                                   {utc(2026, 12, 31, 23, 0, 0), "2027-01"},
                                   {utc(2027, 1, 1, 0, 0, 0), "2027-01"},
                                   {utc(2026, 12, 31, 22, 59, 59), "2026-12"},  // the clock set back
                                   {utc(2026, 6, 30, 21, 59, 59), "2026-06"},   // summer time
                                   {utc(2026, 6, 30, 22, 0, 0), "2026-07"},
                                   {utc(2026, 10, 25, 1, 30, 0),
                                    "2026-10"},  // across the change to winter time
                                   {utc(2026, 10, 31, 22, 59, 59), "2026-10"},
                                   {utc(2026, 10, 31, 23, 0, 0), "2026-11"}}},
                    // Summer time begins at midnight on the 1st of November, so that midnight never happens,
                    // and ends at midnight on the 1st of March, so the last hour of February comes twice.
                    MonthKeysCase{"MidnightChanges",
                                  "AAA3BBB,J305/0,J60/0",
                                  {{utc(2026, 10, 20, 12, 0, 0), "2026-10"},
                                   {utc(2026, 11, 1, 2, 59, 59), "2026-10"},
                                   {utc(2026, 11, 1, 3, 0, 0), "2026-11"},
                                   {utc(2027, 2, 20, 12, 0, 0), "2027-02"},
                                   {utc(2027, 3, 1, 1, 59, 59), "2027-02"},
                                   {utc(2027, 3, 1, 2, 30, 0), "2027-02"},
                                   {utc(2027, 3, 1, 3, 0, 0), "2027-03"}}},
                    MonthKeysCase{"Utc",
                                  "UTC0",
                                  {{utc(2024, 2, 29, 23, 59, 59), "2024-02"},
                                   {utc(2024, 3, 1, 0, 0, 0), "2024-03"},
                                   {utc(2099, 12, 31, 23, 59, 59), "2099-12"},
                                   {utc(1999, 12, 31, 23, 59, 59), "1999-12"},
                                   {utc(2000, 1, 1, 0, 0, 0), "2000-01"}}}),
    [](const auto& info) { return info.param.name; });

// Megabytes in, the byte limit expected out.
struct LimitCase {
  std::uint64_t megabytes;
  std::uint64_t bytes;
};

class LimitBytes : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitBytes, ShiftsOrSaturates) { EXPECT_EQ(limit_bytes(GetParam().megabytes), GetParam().bytes); }

// The limit is megabytes shifted left by 20, saturating: 17592186044415, which is 2^44 - 1, gives
// 2^64 - 2^20 = 18446744073708503040, while 2^44 and above would pass 2^64 and so yield
// 18446744073709551615.
INSTANTIATE_TEST_SUITE_P(Values, LimitBytes,
                         testing::Values(LimitCase{0, 0}, LimitCase{1, 1048576}, LimitCase{500, 524288000},
                                         LimitCase{17592186044415ULL, 18446744073708503040ULL},
                                         LimitCase{17592186044416ULL, 18446744073709551615ULL},
                                         LimitCase{18446744073709551615ULL, 18446744073709551615ULL}));

}  // namespace
}  // namespace tarnwick::bandwidth
