/*
 * Checks how json::read turns a geolocation answer into IpApi and IpQuery, and how exit_info
 * writes an IpApi back out. Each parameterised suite pairs a named input body with what the reader
 * should yield. For accepted bodies that is the four fields, for refused ones a fragment of the
 * error message, and for IpQuery an optional query. The cases pin down the object and
 * positional-array forms, absent versus null versus empty values, ignored extra keys, and the
 * failures the reader reports. The last test fixes the output key names, their order and the
 * string escaping.
 */
#include "exitcheck/records.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/decode.hpp"

namespace tarnwick::exitcheck {
namespace {

using Text = std::optional<std::string>;

// One accepted body and the values expected from it; an empty optional means the field must come
// out absent.
struct IpApiCase {
  std::string_view name;
  std::string_view body;
  std::string query;
  Text city;
  Text region;
  Text country;
  // Lets gtest print a failing case by its name rather than as raw bytes.
  friend void PrintTo(const IpApiCase& c, std::ostream* out) { *out << c.name; }
};

class IpApiAccepted : public testing::TestWithParam<IpApiCase> {};

TEST_P(IpApiAccepted, ReadsTheListedKeys) {
  const auto& c = GetParam();
  const auto answer = json::read<IpApi>(c.body);
  // Stops here on refusal and prints the reader's message, so the dereferences below always have a
  // value.
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->query, c.query);
  EXPECT_EQ(answer->city, c.city);
  EXPECT_EQ(answer->region_name, c.region);
  EXPECT_EQ(answer->country, c.country);
}

// Object keys may come in any order. A missing or null optional key reads as absent, while an
// empty string stays empty, and query is kept as given with no address check. Unknown keys are
// skipped even when repeated. A positional array fills query, city, region and country in turn, so
// ArrayWithNull gives a region but no city. The name lambda makes each case name the test's
// suffix, so names must stay unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, IpApiAccepted,
    testing::Values(
        IpApiCase{
            "Full",
            R"({"query":"198.51.100.7","city":"New York","regionName":"New York","country":"United States"})",
            "198.51.100.7", "New York", "New York", "United States"},
        IpApiCase{"AnyOrder",
                  R"({"country":"Japan","regionName":"Tokyo","query":"192.0.2.1","city":"Tokyo"})",
                  "192.0.2.1", "Tokyo", "Tokyo", "Japan"},
        IpApiCase{"OnlyQuery", R"({"query":"192.0.2.1"})", "192.0.2.1", {}, {}, {}},
        IpApiCase{"QueryAndRegion",
                  R"({"query":"192.0.2.1","regionName":"Ontario"})",
                  "192.0.2.1",
                  {},
                  "Ontario",
                  {}},
        IpApiCase{"NullsAreAbsent",
                  R"({"query":"192.0.2.1","city":null,"regionName":null,"country":null})",
                  "192.0.2.1",
                  {},
                  {},
                  {}},
        IpApiCase{"EmptyTextsStay", R"({"query":"","city":"","country":"X"})", "", "", {}, "X"},
        IpApiCase{"QueryIsNotChecked", R"({"query":"not an address"})", "not an address", {}, {}, {}},
        IpApiCase{
            "ExtraKeysIgnored",
            R"({"status":"success","query":"192.0.2.1","lat":40.71,"tags":[1,{"a":null}],"as":{"n":1}})",
            "192.0.2.1",
            {},
            {},
            {}},
        IpApiCase{"ExtraKeyTwiceIgnored", R"({"query":"192.0.2.1","x":1,"x":2})", "192.0.2.1", {}, {}, {}},
        IpApiCase{"ArrayOfAll", R"(["192.0.2.1","Paris","Île-de-France","France"])", "192.0.2.1", "Paris",
                  "Île-de-France", "France"},
        IpApiCase{"ArrayOfQuery", R"(["192.0.2.1"])", "192.0.2.1", {}, {}, {}},
        IpApiCase{"ArrayWithNull", R"(["192.0.2.1",null,"Hesse"])", "192.0.2.1", {}, "Hesse", {}},
        IpApiCase{"SurroundingWhiteSpace", " \r\n{\"query\":\"192.0.2.1\"}\n", "192.0.2.1", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// reason is searched for as a substring of the error message; an empty reason is found in any
// message, so those cases only require a refusal.
struct RefusedCase {
  std::string_view name;
  std::string_view body;
  std::string_view reason;  // a part of the reader's description
  friend void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }
};

class IpApiRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(IpApiRefused, GivesTheReadersReason) {
  const auto answer = json::read<IpApi>(GetParam().body);
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message.find(GetParam().reason), std::string::npos) << answer.error().message;
}

// A repeated known key is refused, though repeated unknown keys pass. query must be a string and
// never null. An array needs one to four items, so both [] and five items fail as invalid length.
// A bare string, non-JSON text and text after the closing brace are refused too.
INSTANTIATE_TEST_SUITE_P(
    Answers, IpApiRefused,
    testing::Values(RefusedCase{"NoQuery", R"({"city":"Paris"})", "missing field `query`"},
                    RefusedCase{"EmptyObject", "{}", "missing field `query`"},
                    RefusedCase{"QueryTwice", R"({"query":"a","query":"b"})", "duplicate field `query`"},
                    RefusedCase{"CityTwice", R"({"query":"a","city":"x","city":"y"})",
                                "duplicate field `city`"},
                    RefusedCase{"QueryNumber", R"({"query":1})", "invalid type"},
                    RefusedCase{"QueryNull", R"({"query":null})", "invalid type"},
                    RefusedCase{"CityNumber", R"({"query":"a","city":7})", "invalid type"},
                    RefusedCase{"CountryObject", R"({"query":"a","country":{}})", "invalid type"},
                    RefusedCase{"String", R"("192.0.2.1")", "invalid type"},
                    RefusedCase{"EmptyArray", "[]", "invalid length"},
                    RefusedCase{"ArrayTooLong", R"(["a","b","c","d","e"])", "invalid length"},
                    RefusedCase{"EmptyBody", "", ""}, RefusedCase{"NotJson", "<html>busy</html>", ""},
                    RefusedCase{"TrailingText", R"({"query":"a"} x)", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// query holds the expected value, or nullopt when the body must be refused.
struct IpQueryCase {
  std::string_view name;
  std::string_view body;
  std::optional<std::string> query;  // none: refused
  friend void PrintTo(const IpQueryCase& c, std::ostream* out) { *out << c.name; }
};

class IpQueryReading : public testing::TestWithParam<IpQueryCase> {};

TEST_P(IpQueryReading, ReadsQueryAlone) {
  const auto answer = json::read<IpQuery>(GetParam().body);
  // Success must match first, so query is dereferenced below only when a value is expected.
  ASSERT_EQ(answer.has_value(), GetParam().query.has_value());
  if (answer) {
    EXPECT_EQ(answer->query, *GetParam().query);
  }
}

// IpQuery reads only query: other keys are skipped, but an array of more than one item is refused.
// A repeated query key is refused too, even with the same value.
INSTANTIATE_TEST_SUITE_P(Answers, IpQueryReading,
                         testing::Values(IpQueryCase{"Object", R"({"query":"203.0.113.5"})", "203.0.113.5"},
                                         IpQueryCase{"ExtraKeys", R"({"city":"x","query":"a","n":[1]})", "a"},
                                         IpQueryCase{"Array", R"(["a"])", "a"},
                                         IpQueryCase{"ArrayTooLong", R"(["a","b"])", std::nullopt},
                                         IpQueryCase{"Missing", R"({"city":"x"})", std::nullopt},
                                         IpQueryCase{"Twice", R"({"query":"a","query":"a"})", std::nullopt},
                                         IpQueryCase{"Number", R"({"query":5})", std::nullopt},
                                         IpQueryCase{"Empty", "", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// exit_info renames query to ip and region_name to region, and writes ip, city, region, country in
// that order. Absent fields become null, an empty region stays an empty string, and quotes,
// backslashes and newlines are escaped.
TEST(ExitInfo, CarriesTheAnswerUnderItsOwnKeysInOrder) {
  const IpApi full{"198.51.100.7", "São Paulo", "São Paulo", "Brazil"};
  EXPECT_EQ(exit_info(full).to_json(),
            R"({"ip":"198.51.100.7","city":"São Paulo","region":"São Paulo","country":"Brazil"})");
  const IpApi region_only{"192.0.2.1", {}, "Ontario", {}};
  EXPECT_EQ(exit_info(region_only).to_json(),
            R"({"ip":"192.0.2.1","city":null,"region":"Ontario","country":null})");
  const IpApi quoted{"a\"b\\c", "line\nbreak", "", {}};
  EXPECT_EQ(exit_info(quoted).to_json(),
            R"({"ip":"a\"b\\c","city":"line\nbreak","region":"","country":null})");
}

}  // namespace
}  // namespace tarnwick::exitcheck
