/*
 * Tests for the JSON writing helpers: `compact` keeps keys in insertion order with no spaces,
 * `quote_string` escapes text according to a table of cases, and `pretty` lays nested values out
 * with a two-space indent. `ordered_json` is used so that the keys in each expected text appear in
 * the order they were assigned.
 */
#include "json/write.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnwick::json {
namespace {

using nlohmann::ordered_json;

TEST(Compact, KeepsInsertionOrderWithoutSpaces) {
  ordered_json value;
  value["month_key"] = "2024-05";
  // The largest 64-bit unsigned value must come out as its exact decimal digits, not as a signed
  // or floating-point number.
  value["month_bytes"] = 18446744073709551615ULL;
  value["list"] = ordered_json::array();
  value["flag"] = true;
  EXPECT_EQ(compact(value),
            R"({"month_key":"2024-05","month_bytes":18446744073709551615,"list":[],"flag":true})");
}

struct EscapeCase {
  std::string text;
  std::string written;
};

class Escapes : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escapes, FollowTheJsonRules) { EXPECT_EQ(quote_string(GetParam().text), GetParam().written); }

INSTANTIATE_TEST_SUITE_P(Characters, Escapes,
                         testing::Values(EscapeCase{"plain", R"("plain")"}, EscapeCase{"\"\\", R"("\"\\")"},
                                         EscapeCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
                                         EscapeCase{std::string("\0\x1f", 2), R"("\u0000\u001f")"},
                                         EscapeCase{"\x7f/", "\"\x7f/\""},
                                         EscapeCase{"C:\\Tools\\chrome.exe", R"("C:\\Tools\\chrome.exe")"},
                                         EscapeCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                                    "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
                                         EscapeCase{"a\xFF"
                                                    "b",
                                                    "\"a\xEF\xBF\xBD"
                                                    "b\""}));

// The expected text uses a two-space indent per level and ": " after each key. The empty "rules"
// array stays "[]" on one line instead of opening a block.
TEST(Pretty, LaysOutTheSettingsForm) {
  ordered_json rule;
  rule["id"] = "r1";
  rule["enabled"] = true;
  ordered_json preset;
  preset["name"] = "Work";
  preset["rules"] = ordered_json::array();
  ordered_json value;
  value["rules"] = ordered_json::array({rule});
  value["pac_presets"] = ordered_json::array({preset});
  value["month_limit_mb"] = 500;
  const std::string expected =
      "{\n"
      "  \"rules\": [\n"
      "    {\n"
      "      \"id\": \"r1\",\n"
      "      \"enabled\": true\n"
      "    }\n"
      "  ],\n"
      "  \"pac_presets\": [\n"
      "    {\n"
      "      \"name\": \"Work\",\n"
      "      \"rules\": []\n"
      "    }\n"
      "  ],\n"
      "  \"month_limit_mb\": 500\n"
      "}";
  EXPECT_EQ(pretty(value), expected);
}

// An empty object is written as "{}" with no newline inside it.
TEST(Pretty, WritesAnEmptyObjectOnOneLine) { EXPECT_EQ(pretty(ordered_json::object()), "{}"); }

}  // namespace
}  // namespace tarnwick::json
