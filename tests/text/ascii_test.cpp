#include "text/ascii.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

using namespace std::string_view_literals;

TEST(AsciiLower, FoldsOnlyTheAsciiLetters) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"CONNECT", "connect"},
      {"Proxy-Authorization", "proxy-authorization"},
      {"ExAmPlE.COM:443", "example.com:443"},
      {"@[`{", "@[`{"},                        // the neighbours of A-Z and a-z
      {"\xC4\xD6\xDC", "\xC4\xD6\xDC"},        // Latin-1 capitals stay: not ASCII
      {"\xC4\xB0STANBUL", "\xC4\xB0stanbul"},  // U+0130 keeps its bytes
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},        // the Kelvin sign is not a K
      {"a\0B"sv, "a\0b"sv},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

TEST(AsciiUpper, RaisesOnlyTheAsciiLetters) {
  struct Case {
    char in, out;
  };
  const Case cases[] = {
      {'a', 'A'}, {'z', 'Z'}, {'q', 'Q'}, {'A', 'A'}, {'Z', 'Z'},
      {'`', '`'}, {'{', '{'}, {'@', '@'}, {'[', '['},  // the neighbours of a-z and A-Z
      {'1', '1'}, {'\0', '\0'},
      {'\xE4', '\xE4'},  // Latin-1 ä stays: not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_upper(c.in), c.out) << static_cast<int>(c.in);
}

TEST(AsciiCompare, EqualsAndPrefixesIgnoreOnlyAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b;
  };
  const Case cases[] = {
      {"Host", "host", true, true},
      {"HOST", "hosT", true, true},
      {"Host:", "host", false, true},
      {"Hos", "host", false, false},
      {"localhost", "LOCALHOST", true, true},
      {"\xC4", "\xE4", false, false},  // Ä and ä in Latin-1: different bytes, no folding
      {"[", "{", false, false},        // 0x5B and 0x7B differ by the case bit but are not letters
      {"", "", true, true},
      {"GET", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(istarts_with_ascii(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace tarnwick::text
