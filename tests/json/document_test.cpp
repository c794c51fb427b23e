/*
 * Tests Document::parse and the View interface over its result. Covered are strict rejections of
 * non-JSON text, acceptance of exactly four white-space characters, and the Kind each number form
 * gets. Also checked are number values and the written text of floats, repeated keys kept in
 * order, escape decoding, views staying valid after the Document moves, nesting without recursion,
 * and the describe() phrases that decode errors quote.
 */
#include "json/document.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::json {
namespace {

struct RejectCase {
  const char* name;
  std::string text;
};

class ParseRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(ParseRejects, WithAMessage) {
  auto document = Document::parse(GetParam().text);
  ASSERT_FALSE(document);
  // Only the presence of a message is checked, not its wording.
  EXPECT_FALSE(document.error().message.empty());
}

// The nul_after text is built with an explicit length so the NUL byte is part of the input; a
// plain literal would end before it. 1e400 lies beyond the range of double and must be rejected
// rather than read as infinity.
INSTANTIATE_TEST_SUITE_P(
    StrictSyntax, ParseRejects,
    testing::Values(RejectCase{"empty", ""}, RejectCase{"only_white_space", " \t\r\n"},
                    RejectCase{"byte_order_mark", "\xEF\xBB\xBF{}"}, RejectCase{"trailing_text", "{} x"},
                    RejectCase{"second_value", "{}{}"}, RejectCase{"trailing_comma_array", "[1,]"},
                    RejectCase{"trailing_comma_object", "{\"a\":1,}"}, RejectCase{"line_comment", "// c\n{}"},
                    RejectCase{"block_comment", "{} /* c */"}, RejectCase{"form_feed_around", "\f{}"},
                    RejectCase{"vertical_tab_around", "{}\v"}, RejectCase{"no_break_space", "\xC2\xA0{}"},
                    RejectCase{"nul_after", std::string("{}\0", 3)}, RejectCase{"plus_sign", "+1"},
                    RejectCase{"leading_zero", "01"}, RejectCase{"bare_fraction", ".5"},
                    RejectCase{"single_quotes", "'a'"}, RejectCase{"unquoted_key", "{a:1}"},
                    RejectCase{"control_in_string", "\"a\tb\""}, RejectCase{"invalid_utf8", "\"\xFF\""},
                    RejectCase{"overlong_utf8", "\"\xC0\xAF\""}, RejectCase{"lone_surrogate", "\"\\ud800\""},
                    RejectCase{"encoded_surrogate", "\"\xED\xA0\x80\""}, RejectCase{"huge_exponent", "1e400"},
                    RejectCase{"truncated", "{\"a\":"}, RejectCase{"nan", "NaN"}),
    [](const auto& info) { return std::string(info.param.name); });

// Space, tab, CR and LF are accepted; form feed and vertical tab are among the rejections above.
TEST(Parse, AcceptsTheFourWhiteSpaceCharactersAround) {
  auto document = Document::parse(" \t\r\n true \t\r\n");
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->root().kind(), Kind::boolean);
  EXPECT_TRUE(document->root().boolean());
}

struct NumberCase {
  std::string text;
  Kind kind;
};

class ParseNumbers : public testing::TestWithParam<NumberCase> {};

TEST_P(ParseNumbers, KeepTheKindAsWritten) {
  auto document = Document::parse(GetParam().text);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->root().kind(), GetParam().kind);
}

// A non-negative integer that fits in 64 bits is unsigned_integer, and one more turns it floating.
// Negatives down to -9223372036854775808, the smallest int64, are negative_integer, and "-0" stays
// one too. Any fraction or exponent makes a number floating even when its value is whole.
INSTANTIATE_TEST_SUITE_P(Kinds, ParseNumbers,
                         testing::Values(NumberCase{"0", Kind::unsigned_integer},
                                         NumberCase{"18446744073709551615", Kind::unsigned_integer},
                                         NumberCase{"18446744073709551616", Kind::floating},
                                         NumberCase{"-0", Kind::negative_integer},
                                         NumberCase{"-9223372036854775808", Kind::negative_integer},
                                         NumberCase{"-9223372036854775809", Kind::floating},
                                         NumberCase{"1.0", Kind::floating}, NumberCase{"1e2", Kind::floating},
                                         NumberCase{"1E-2", Kind::floating}));

// Integers are read back as numbers, while floats keep their text exactly as written: "1.50" is
// not shortened to "1.5".
TEST(Parse, KeepsNumberValuesAndTheWrittenFormOfFloats) {
  auto document = Document::parse("[18446744073709551615,-42,1.50,1e2]");
  ASSERT_TRUE(document);
  std::vector<View> items(document->root().begin(), document->root().end());
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(items[0].unsigned_value(), 18446744073709551615ULL);
  EXPECT_EQ(items[1].negative_value(), -42);
  EXPECT_EQ(items[2].text(), "1.50");
  EXPECT_EQ(items[3].text(), "1e2");
}

// The parser keeps duplicate members; rejecting them is left to the decoding layer. size() counts
// all three members.
TEST(Parse, KeepsRepeatedKeysInOrder) {
  auto document = Document::parse(R"({"a":1,"b":{"c":[true,null]},"a":"x"})");
  ASSERT_TRUE(document);
  const View root = document->root();
  ASSERT_EQ(root.size(), 3U);
  std::vector<std::string> keys;
  for (View member : root) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  // This is the second member "b", then its first member "c"; the size of a member view is the
  // size of its value, here the two-element array.
  const View nested = *(*std::next(root.begin())).begin();
  EXPECT_EQ(nested.key(), "c");
  EXPECT_EQ(nested.size(), 2U);
}

TEST(Parse, DecodesStringEscapesToUtf8) {
  auto document = Document::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->root().text(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// The view taken before the move is used after it, which works only if views refer to storage that
// the move hands over rather than to the moved-from object.
TEST(Parse, ViewsSurviveMovingTheDocument) {
  auto parsed = Document::parse(R"({"a":[1,2]})");
  ASSERT_TRUE(parsed);
  const View root = parsed->root();
  const Document moved = std::move(*parsed);
  EXPECT_EQ((*root.begin()).key(), "a");
  EXPECT_EQ((*root.begin()).size(), 2U);
}

TEST(Parse, DeepNestingNeitherRecursesNorFails) {
  constexpr std::size_t depth = 100000;
  // 100000 levels would likely exhaust the stack of a recursive parser. The root holds one
  // element, the next array down.
  auto document = Document::parse(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->root().size(), 1U);
}

struct DescribeCase {
  std::string text;
  std::string description;
};

class Describe : public testing::TestWithParam<DescribeCase> {};

TEST_P(Describe, NamesTheValueForErrors) {
  auto document = Document::parse(GetParam().text);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->root().describe(), GetParam().description);
}

// A string is described without its contents ("secret" gives just "string"), whereas numbers and
// booleans keep their written text.
INSTANTIATE_TEST_SUITE_P(
    Values, Describe,
    testing::Values(DescribeCase{"null", "null"}, DescribeCase{"false", "boolean `false`"},
                    DescribeCase{"70000", "integer `70000`"}, DescribeCase{"-1", "integer `-1`"},
                    DescribeCase{"-0", "integer `-0`"}, DescribeCase{"1.5", "floating point `1.5`"},
                    DescribeCase{R"("secret")", "string"}, DescribeCase{"[]", "sequence"},
                    DescribeCase{"{}", "map"}));

}  // namespace
}  // namespace tarnwick::json
