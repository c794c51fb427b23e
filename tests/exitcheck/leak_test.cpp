/*
 * Checks the leak-check rows built from an exit lookup: how location_text joins city, region and
 * country, which rows leak_rows returns after an answer or after a failure, their em-dash texts,
 * the compact JSON from to_json, and the status names. rows_of copies each row into the local Row,
 * with its status as a string, so whole row lists compare with == and print readably on failure.
 */
#include "exitcheck/leak.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "exitcheck/support.hpp"

namespace tarnwick::exitcheck {
namespace {

using test::dns_text;
using test::webrtc_text;

// Plain strings with a defaulted ==, so expected rows can be written as brace lists.
struct Row {
  std::string id;
  std::string label;
  std::string status;
  std::string detail;
  bool operator==(const Row&) const = default;
};

// gtest finds this through argument-dependent lookup and uses it in failure messages.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.id << " | " << row.label << " | " << row.status << " | " << row.detail;
}

std::vector<Row> rows_of(const ExitLookup& lookup, std::string_view offset) {
  std::vector<Row> rows;
  for (const auto& item : leak_rows(lookup, offset)) {
    rows.push_back({item.id, item.label, std::string(to_string(item.status)), item.detail});
  }
  return rows;
}

struct LocationCase {
  std::string_view name;
  IpApi answer;
  std::string_view text;
  friend void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }
};

class LocationText : public testing::TestWithParam<LocationCase> {};

TEST_P(LocationText, JoinsThePresentParts) { EXPECT_EQ(location_text(GetParam().answer), GetParam().text); }

// The cases show that absent parts are skipped while empty strings are still joined: "" then
// "France" gives ", France" and three empty strings give ", , ". A joined text that comes out
// empty, as with a lone "" city or nothing given, reads "unknown".
INSTANTIATE_TEST_SUITE_P(
    Answers, LocationText,
    testing::Values(LocationCase{"AllThree", {"a", "Berlin", "Berlin", "Germany"}, "Berlin, Berlin, Germany"},
                    LocationCase{"RegionOnly", {"a", {}, "Ontario", {}}, "Ontario"},
                    LocationCase{"CityAndCountry", {"a", "Paris", {}, "France"}, "Paris, France"},
                    LocationCase{"NoneGiven", {"a", {}, {}, {}}, "unknown"},
                    LocationCase{"EmptyCityAlone", {"a", "", {}, {}}, "unknown"},
                    LocationCase{"EmptyCityThenCountry", {"a", "", {}, "France"}, ", France"},
                    LocationCase{"AllEmpty", {"a", "", "", ""}, ", , "}),
    [](const auto& info) { return std::string(info.param.name); });

// The offset string goes into the timezone row unchanged, and the exit region there is the
// answer's region.
TEST(LeakRows, AfterAnAnswerFourRowsWithTheExitAndTheOffset) {
  const ExitLookup lookup = IpApi{"198.51.100.7", "New York", "New York", "United States"};
  const std::vector<Row> expected = {
      {"exit_ip", "Exit IP & location", "ok", "198.51.100.7 — New York, New York, United States"},
      {"timezone", "Timezone vs exit", "info",
       "System timezone offset -05:00; exit region New York. A mismatch is a fingerprinting signal — Chrome "
       "does "
       "not spoof timezone."},
      {"webrtc", "WebRTC leak protection", "ok", std::string(webrtc_text)},
      {"dns", "DNS resolution", "ok", std::string(dns_text)},
  };
  EXPECT_EQ(rows_of(lookup, "-05:00"), expected);
}

// A region alone serves as both the location text and the exit region.
TEST(LeakRows, RegionAloneFillsBothPlaces) {
  const auto rows = rows_of(IpApi{"192.0.2.1", {}, "Ontario", {}}, "+05:30");
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[0].detail, "192.0.2.1 — Ontario");
  EXPECT_EQ(
      rows[1].detail,
      "System timezone offset +05:30; exit region Ontario. A mismatch is a fingerprinting signal — Chrome "
      "does not spoof timezone.");
}

TEST(LeakRows, WithoutARegionBothSayUnknown) {
  const auto rows = rows_of(IpApi{"192.0.2.1", {}, {}, {}}, "+00:00");
  ASSERT_EQ(rows.size(), 4U);
  EXPECT_EQ(rows[0].detail, "192.0.2.1 — unknown");
  EXPECT_EQ(
      rows[1].detail,
      "System timezone offset +00:00; exit region unknown. A mismatch is a fingerprinting signal — Chrome "
      "does not spoof timezone.");
}

// After a failure the timezone row is left out and the error text becomes the exit row's detail,
// with status "fail".
TEST(LeakRows, AfterAFailureThreeRowsAndTheErrorText) {
  const ExitLookup lookup = LookupError{"Couldn't reach the internet through the relay."};
  const std::vector<Row> expected = {
      {"exit_ip", "Exit IP & location", "fail", "Couldn't reach the internet through the relay."},
      {"webrtc", "WebRTC leak protection", "ok", std::string(webrtc_text)},
      {"dns", "DNS resolution", "ok", std::string(dns_text)},
  };
  EXPECT_EQ(rows_of(lookup, "+02:00"), expected);
}

// The bytes E2 80 94 are the UTF-8 encoding of U+2014, the em dash.
TEST(LeakRows, DashesAreEmDashes) {
  const auto rows = rows_of(IpApi{"a", "b", {}, {}}, "+00:00");
  EXPECT_EQ(rows[0].detail, "a \xE2\x80\x94 b");
  EXPECT_NE(rows[1].detail.find("signal \xE2\x80\x94 Chrome"), std::string::npos);
}

// The quotes inside the error text come out escaped as \", and the objects have no spaces and keep
// the key order id, label, status, detail.
TEST(LeakRows, WrittenAsACompactArrayOfObjectsInKeyOrder) {
  const auto text = to_json(leak_rows(LookupError{"exit check parse: \"x\""}, "+00:00"));
  const std::string expected =
      std::string(R"([{"id":"exit_ip","label":"Exit IP & location","status":"fail",)") +
      R"("detail":"exit check parse: \"x\""},)" +
      R"({"id":"webrtc","label":"WebRTC leak protection","status":"ok","detail":")" +
      std::string(webrtc_text) + R"("},)" +
      R"({"id":"dns","label":"DNS resolution","status":"ok","detail":")" + std::string(dns_text) + R"("}])";
  EXPECT_EQ(text, expected);
}

TEST(LeakStatus, Names) {
  EXPECT_EQ(to_string(LeakStatus::ok), "ok");
  EXPECT_EQ(to_string(LeakStatus::fail), "fail");
  EXPECT_EQ(to_string(LeakStatus::info), "info");
}

}  // namespace
}  // namespace tarnwick::exitcheck
