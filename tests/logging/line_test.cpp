/*
 * Tests `format_line`, which builds one log line. The line holds a UTC timestamp with six
 * fractional digits and a trailing Z, then the level right-aligned in five characters, then
 * "target: message", then each field as " key=value" in the given order, and finally a newline.
 */
#include "logging/detail/line.hpp"

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

namespace tarnwick::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 789 µs gives the fraction ".000789" in every expected line below.
const system_clock::time_point fixed_time = sys_days{2026y / January / 31} + 12h + 34min + 56s + 789us;

TEST(LineFormat, RelayStoppedLine) {
  EXPECT_EQ(format_line(fixed_time, Level::Info, "tarnwick::relay", "relay stopped",
                        {{"port", std::uint64_t{8080}}}),
            "2026-01-31T12:34:56.000789Z  INFO tarnwick::relay: relay stopped port=8080\n");
}

TEST(LineFormat, LevelIsRightAlignedInFiveCharacters) {
  const struct {
    Level level;
    std::string_view expected;
  } cases[] = {
      {Level::Error, "2026-01-31T12:34:56.000789Z ERROR t: m\n"},
      {Level::Warn, "2026-01-31T12:34:56.000789Z  WARN t: m\n"},
      {Level::Info, "2026-01-31T12:34:56.000789Z  INFO t: m\n"},
      {Level::Debug, "2026-01-31T12:34:56.000789Z DEBUG t: m\n"},
      {Level::Trace, "2026-01-31T12:34:56.000789Z TRACE t: m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(fixed_time, c.level, "t", "m", {}), c.expected);
  }
}

// Sub-microsecond parts are cut, not rounded. For example 23:59:59.999999999 stays in 2026 as
// .999999, and 123'456'789 ns gives .123456.
TEST(LineFormat, TimeIsUtcWithMicrosecondsTruncated) {
  const struct {
    system_clock::time_point time;
    std::string_view prefix;
  } cases[] = {
      {sys_days{2026y / December / 31} + 23h + 59min + 59s + 999'999'999ns, "2026-12-31T23:59:59.999999Z"},
      {sys_days{2027y / January / 1}, "2027-01-01T00:00:00.000000Z"},
      {sys_days{2024y / February / 29} + 1h + 2min + 3s + 4us, "2024-02-29T01:02:03.000004Z"},
      {sys_days{2026y / March / 5} + 123'456'789ns, "2026-03-05T00:00:00.123456Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.time, Level::Info, "t", "m", {}).substr(0, c.prefix.size()), c.prefix);
  }
}

// CR, LF, quotes, tab and 0x01 in the message are written as given. A field value containing a
// space is not quoted.
TEST(LineFormat, FieldsFollowInOrderUnquotedAndTextsAreUnchanged) {
  const auto line =
      format_line(fixed_time, Level::Warn, "tarnwick::relay::proxy",
                  "upstream CONNECT refused: HTTP/1.1 403 Forbidden\r\nVia: \"x\"\t\x01",
                  {{"target", std::string_view{"a b.example:443"}}, {"code", std::uint64_t{403}}});
  EXPECT_EQ(line,
            "2026-01-31T12:34:56.000789Z  WARN tarnwick::relay::proxy: upstream CONNECT refused: "
            "HTTP/1.1 403 Forbidden\r\nVia: \"x\"\t\x01 target=a b.example:443 code=403\n");
}

TEST(LineFormat, LargestIntegerFieldInDecimal) {
  EXPECT_EQ(format_line(fixed_time, Level::Info, "t", "m", {{"count", UINT64_MAX}}),
            "2026-01-31T12:34:56.000789Z  INFO t: m count=18446744073709551615\n");
}

// An `std::error_code` passed as an argument prints as its `message()` text.
TEST(LineFormat, ErrorCodesFormatAsTheirMessage) {
  const auto ec = std::make_error_code(std::errc::connection_refused);
  EXPECT_EQ(fmt::format("accept error: {}", ec), "accept error: " + ec.message());
}

}  // namespace
}  // namespace tarnwick::logging
