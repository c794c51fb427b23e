/*
 * Tests the decoding layer above the parsed document. Local types Target, Entry and List each get
 * a decode overload built from read_enum or read_record. The tests run read<T> on JSON text and
 * check either every filled field or the exact error message. The parameterised suites cover the
 * accepted forms (object or positional array, enum as a string or as a one-key object), rejections
 * with their wording, and exact unsigned bounds for three widths. One test calls open_record
 * directly.
 */
#include "json/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::json {
namespace {

enum class Target { proxy, direct };

// Names match case-sensitively, and the rejection message lists them in table order: "expected
// `proxy` or `direct`".
constexpr std::array<EnumName<Target>, 2> target_names{
    {{"proxy", Target::proxy}, {"direct", Target::direct}}};

// The "enum Target" phrase becomes the expected-type part of messages, as in "invalid type:
// integer `0`, expected enum Target".
Status decode(View value, Target& out) { return read_enum(value, "enum Target", target_names, out); }

// A record with every kind of field: required text, number and enum, a defaulted flag and an
// optional text that null clears.
struct Entry {
  std::string name;
  std::uint16_t port = 0;
  Target target = Target::direct;
  bool enabled = true;
  // The initial "kept" shows what defaulted does: it leaves the field untouched when the key is
  // absent, while an explicit null resets it to nullopt.
  std::optional<std::string> note = "kept";
};

// The order of the fields here is also the position order for the array form, so
// ["a",8080,"proxy",false,"n"] fills name, port, target, enabled, note. Required keys must be
// present and may appear only once. Defaulted fields may be left out of an object or dropped from
// the array's tail.
Status decode(View value, Entry& out) {
  return read_record(value, "struct Entry", required("name", out.name), required("port", out.port),
                     required("target", out.target), defaulted("enabled", out.enabled),
                     defaulted("note", out.note));
}

struct List {
  std::vector<Entry> entries;
};

Status decode(View value, List& out) {
  // Each element goes through Entry's decode, in object or array form. An element's error comes
  // back unchanged, with no index added.
  return read_record(value, "struct List", required("entries", out.entries));
}

// name becomes the test-name suffix through the generator lambda, so it must be a valid
// identifier.
struct AcceptCase {
  const char* name;
  std::string text;
  std::string entry_name;
  std::uint16_t port;
  Target target;
  bool enabled;
  std::optional<std::string> note;
};

class RecordAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(RecordAccepts, AndFillsEveryField) {
  const AcceptCase& c = GetParam();
  auto entry = read<Entry>(c.text);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->name, c.entry_name);
  EXPECT_EQ(entry->port, c.port);
  EXPECT_EQ(entry->target, c.target);
  EXPECT_EQ(entry->enabled, c.enabled);
  EXPECT_EQ(entry->note, c.note);
}

// Keys may come in any order. Unknown keys are skipped whatever they hold, including "Name", which
// differs from "name" only in case, and including a repeated unknown key.
INSTANTIATE_TEST_SUITE_P(
    Forms, RecordAccepts,
    testing::Values(
        AcceptCase{"object", R"({"name":"a","port":80,"target":"proxy","enabled":false,"note":"n"})", "a", 80,
                   Target::proxy, false, "n"},
        AcceptCase{"any_order", R"({"note":"n","target":"proxy","port":80,"name":"a"})", "a", 80,
                   Target::proxy, true, "n"},
        AcceptCase{"defaults_when_absent", R"({"name":"a","port":0,"target":"direct"})", "a", 0,
                   Target::direct, true, "kept"},
        AcceptCase{"null_clears_optional", R"({"name":"a","port":1,"target":"direct","note":null})", "a", 1,
                   Target::direct, true, std::nullopt},
        AcceptCase{
            "unknown_keys_skipped_whatever_they_hold",
            R"({"x":{"name":[1,{"port":2}]},"name":"a","Name":5,"port":65535,"target":"proxy","y":null})",
            "a", 65535, Target::proxy, true, "kept"},
        AcceptCase{"unknown_key_repeated", R"({"x":1,"x":2,"name":"a","port":1,"target":"proxy"})", "a", 1,
                   Target::proxy, true, "kept"},
        AcceptCase{"enum_as_object", R"({"name":"a","port":1,"target":{"proxy":null}})", "a", 1,
                   Target::proxy, true, "kept"},
        AcceptCase{"array_full", R"(["a",8080,"proxy",false,"n"])", "a", 8080, Target::proxy, false, "n"},
        AcceptCase{"array_without_defaulted_tail", R"(["a",8080,{"direct":null}])", "a", 8080, Target::direct,
                   true, "kept"},
        AcceptCase{"white_space_around", " \r\n\t[\"a\" , 1 , \"proxy\"] \n", "a", 1, Target::proxy, true,
                   "kept"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectCase {
  const char* name;
  std::string text;
  std::string message;
};

class RecordRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(RecordRejects, WithTheReason) {
  // read returns an expected-like value; it is false on failure and error().message holds the
  // reason.
  auto entry = read<Entry>(GetParam().text);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, GetParam().message);
}

// Duplicate keys are rejected even for defaulted fields. "-0" fails like "-1" because the parser
// keeps it as a negative integer. "1.0" and "1e2" fail as floating point even though their values
// are whole. Messages quote the written text of numbers but never the contents of strings.
INSTANTIATE_TEST_SUITE_P(
    Errors, RecordRejects,
    testing::Values(
        RejectCase{"missing_field", R"({"name":"a","target":"proxy"})", "missing field `port`"},
        RejectCase{"duplicate_field", R"({"name":"a","port":1,"target":"proxy","name":"b"})",
                   "duplicate field `name`"},
        RejectCase{"duplicate_defaulted_field",
                   R"({"name":"a","port":1,"target":"proxy","note":null,"note":null})",
                   "duplicate field `note`"},
        RejectCase{"key_case_matters", R"({"Name":"a","port":1,"target":"proxy"})", "missing field `name`"},
        RejectCase{"port_too_large", R"({"name":"a","port":70000,"target":"proxy"})",
                   "invalid value: integer `70000`, expected u16"},
        RejectCase{"port_negative", R"({"name":"a","port":-1,"target":"proxy"})",
                   "invalid value: integer `-1`, expected u16"},
        RejectCase{"port_minus_zero", R"({"name":"a","port":-0,"target":"proxy"})",
                   "invalid value: integer `-0`, expected u16"},
        RejectCase{"port_fraction", R"({"name":"a","port":1.0,"target":"proxy"})",
                   "invalid type: floating point `1.0`, expected u16"},
        RejectCase{"port_exponent", R"({"name":"a","port":1e2,"target":"proxy"})",
                   "invalid type: floating point `1e2`, expected u16"},
        RejectCase{"port_string", R"({"name":"a","port":"8080","target":"proxy"})",
                   "invalid type: string, expected u16"},
        RejectCase{"name_not_string", R"({"name":5,"port":1,"target":"proxy"})",
                   "invalid type: integer `5`, expected a string"},
        RejectCase{"flag_not_boolean", R"({"name":"a","port":1,"target":"proxy","enabled":1})",
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"null_for_required_text", R"({"name":null,"port":1,"target":"proxy"})",
                   "invalid type: null, expected a string"},
        RejectCase{"enum_capitalised", R"({"name":"a","port":1,"target":"Proxy"})",
                   "unknown variant `Proxy`, expected `proxy` or `direct`"},
        RejectCase{"enum_object_with_value", R"({"name":"a","port":1,"target":{"direct":1}})",
                   "invalid type: integer `1`, expected unit variant"},
        RejectCase{"enum_object_two_keys", R"({"name":"a","port":1,"target":{"direct":null,"proxy":null}})",
                   "invalid value: map, expected enum Target as one key with null"},
        RejectCase{"enum_number", R"({"name":"a","port":1,"target":0})",
                   "invalid type: integer `0`, expected enum Target"},
        RejectCase{"array_too_long", R"(["a",1,"proxy",true,null,6])",
                   "invalid length 6, expected struct Entry with 5 elements"},
        RejectCase{"array_too_short", R"(["a",1])",
                   "invalid length 2, expected struct Entry with 5 elements"},
        RejectCase{"top_level_string", R"("a")", "invalid type: string, expected struct Entry"},
        RejectCase{"top_level_null", "null", "invalid type: null, expected struct Entry"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the substring "parse error" is checked, since the rest of the wording comes from the
// parser.
TEST(Record, SyntaxErrorsComeFromTheParser) {
  auto entry = read<Entry>("{\"name\":");
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().message.find("parse error"), std::string::npos) << entry.error().message;
}

TEST(Record, NestedListsDecodeEachElement) {
  auto list = read<List>(R"({"entries":[["a",1,"proxy"],{"name":"b","port":2,"target":"direct"}]})");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->entries.size(), 2U);
  EXPECT_EQ(list->entries[0].name, "a");
  EXPECT_EQ(list->entries[1].target, Target::direct);

  // The second element lacks "port", so the whole list fails with that element's message.
  auto bad = read<List>(R"({"entries":[["a",1,"proxy"],{"name":"b","target":"direct"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `port`");
  // An object where the vector expects an array is a type error, named "map".
  EXPECT_EQ(read<List>(R"({"entries":{}})").error().message, "invalid type: map, expected a sequence");
}

struct IntegerCase {
  std::string text;
  bool u16_ok;
  bool u32_ok;
  bool u64_ok;
};

class IntegerRanges : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerRanges, AreExact) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(static_cast<bool>(read<std::uint16_t>(c.text)), c.u16_ok);
  EXPECT_EQ(static_cast<bool>(read<std::uint32_t>(c.text)), c.u32_ok);
  EXPECT_EQ(static_cast<bool>(read<std::uint64_t>(c.text)), c.u64_ok);
}

// Each width accepts up to its exact maximum (65535, 4294967295, 18446744073709551615) and rejects
// one more. Past the 64-bit maximum the parser has already made the number floating, so all three
// widths reject it. Minus zero, fractions, exponents and booleans are rejected at every width.
INSTANTIATE_TEST_SUITE_P(
    Bounds, IntegerRanges,
    testing::Values(IntegerCase{"0", true, true, true}, IntegerCase{"65535", true, true, true},
                    IntegerCase{"65536", false, true, true}, IntegerCase{"4294967295", false, true, true},
                    IntegerCase{"4294967296", false, false, true},
                    IntegerCase{"18446744073709551615", false, false, true},
                    IntegerCase{"18446744073709551616", false, false, false},
                    IntegerCase{"-1", false, false, false}, IntegerCase{"-0", false, false, false},
                    IntegerCase{"0.0", false, false, false}, IntegerCase{"1e0", false, false, false},
                    IntegerCase{"true", false, false, false}));

TEST(Integer, KeepsTheFullUnsignedRange) {
  auto value = read<std::uint64_t>("18446744073709551615");
  ASSERT_TRUE(value);
  // The value must arrive exactly; a route through double could not represent 2^64 - 1.
  EXPECT_EQ(*value, 18446744073709551615ULL);
}

TEST(OpenRecord, GivesEachListedKeyItsValue) {
  auto document = Document::parse(R"({"b":2,"z":0,"a":1})");
  ASSERT_TRUE(document);
  constexpr std::array<std::string_view, 3> names{"a", "b", "c"};
  // open_record yields one optional slot per listed name, in list order. The unlisted "z" is
  // skipped and the absent "c" leaves its slot empty.
  auto slots = open_record(document->root(), "struct X", names, 0);
  ASSERT_TRUE(slots);
  ASSERT_EQ(slots->values.size(), 3U);
  EXPECT_EQ(slots->values[0]->unsigned_value(), 1U);
  EXPECT_EQ(slots->values[1]->unsigned_value(), 2U);
  EXPECT_FALSE(slots->values[2]);
}

}  // namespace
}  // namespace tarnwick::json
