/*
 * Tests parsing and ordering of version texts. A value-parameterised suite parses each pair and
 * compares it in both directions. A second check confirms that the stored text drops only the
 * leading 'v'. A third suite lists texts the parser must refuse. Every comparison case must parse,
 * so the ordering checks never see an empty optional.
 */
#include "shell/updater/detail/version.hpp"

#include <gtest/gtest.h>

namespace tarnwick::shell::updater::detail {
namespace {

// One ordering case: the two version texts, and how `a` must order against `b`.
struct Comparison {
  const char* a;
  const char* b;
  std::strong_ordering expected;
};

class VersionOrder : public testing::TestWithParam<Comparison> {};

TEST_P(VersionOrder, ComparesBothWays) {
  const auto& [a_text, b_text, expected] = GetParam();
  const auto a = parse_version(a_text);
  const auto b = parse_version(b_text);
  // ASSERT rather than EXPECT, so the dereferences below never touch an empty optional when either
  // text fails to parse.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(compare_versions(*a, *b), expected);
  // Swapping the operands must mirror the result. `0 <=> less` is greater, `0 <=> greater` is
  // less, and equal stays equal, so one case checks both directions.
  EXPECT_EQ(compare_versions(*b, *a), 0 <=> expected);
}

constexpr auto less = std::strong_ordering::less;
constexpr auto equal = std::strong_ordering::equal;
constexpr auto greater = std::strong_ordering::greater;

// The pairs show that numeric parts compare as numbers ("0.1.9" before "0.1.10"), that a leading
// 'v' is ignored, that pre-release identifiers follow the listed ladder, and that build metadata
// never affects the order.
INSTANTIATE_TEST_SUITE_P(
    Precedence, VersionOrder,
    testing::Values(Comparison{"0.1.1", "0.1.1", equal}, Comparison{"0.1.1", "0.1.2", less},
                    Comparison{"0.1.9", "0.1.10", less}, Comparison{"0.2.0", "0.1.99", greater},
                    Comparison{"1.0.0", "0.99.99", greater}, Comparison{"10.0.0", "9.0.0", greater},
                    Comparison{"v0.2.0", "0.2.0", equal},
                    // A pre-release comes before its release, and after the release before it.
                    Comparison{"1.0.0-alpha", "1.0.0", less}, Comparison{"1.0.0-rc.1", "0.9.9", greater},
                    // The ladder of the semantic-versioning rules.
                    Comparison{"1.0.0-alpha", "1.0.0-alpha.1", less},
                    Comparison{"1.0.0-alpha.1", "1.0.0-alpha.beta", less},
                    Comparison{"1.0.0-alpha.beta", "1.0.0-beta", less},
                    Comparison{"1.0.0-beta", "1.0.0-beta.2", less},
                    Comparison{"1.0.0-beta.2", "1.0.0-beta.11", less},
                    Comparison{"1.0.0-beta.11", "1.0.0-rc.1", less},
                    // Build metadata never decides.
                    Comparison{"0.1.1+build.7", "0.1.1", equal}, Comparison{"0.1.1+b", "0.1.1+a", equal},
                    // Numbers beyond 32 bits still compare as numbers.
                    Comparison{"4294967296.0.0", "4294967295.0.0", greater},
                    Comparison{"1.0.0-99999999999", "1.0.0-100000000000", less}));

// `text` keeps the pre-release and build parts and loses only the 'v'. The dereference assumes
// both texts parse.
TEST(VersionText, KeepsTheTextWithoutItsLeadingV) {
  EXPECT_EQ(parse_version("v1.2.3-rc.1+7")->text, "1.2.3-rc.1+7");
  EXPECT_EQ(parse_version("0.1.1")->text, "0.1.1");
}

class NotAVersion : public testing::TestWithParam<const char*> {};

// Streaming the text into the failure message names the input that was wrongly accepted.
TEST_P(NotAVersion, IsRefused) { EXPECT_FALSE(parse_version(GetParam())) << GetParam(); }

// Refused: empty text, fewer or more than three parts, leading zeros in core or numeric
// pre-release parts, empty or missing identifiers, '_', surrounding spaces, 'V' or a doubled 'v',
// a sign, letters in the core, and a major part above 2^64.
INSTANTIATE_TEST_SUITE_P(Texts, NotAVersion,
                         testing::Values("", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "1.2.3-",
                                         "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b",
                                         " 1.2.3", "1.2.3 ", "V1.2.3", "vv1.2.3", "1.-2.3", "a.b.c",
                                         "99999999999999999999.0.0"));

}  // namespace
}  // namespace tarnwick::shell::updater::detail
