/*
 * Tests `redact_basic_auth`, which replaces the token after each case-sensitive "Basic " (with one
 * ASCII space) by «redacted». "Basic" may sit inside a word. A token runs until white space,
 * either ASCII or Unicode white space decoded from UTF-8. Bytes that do not form valid UTF-8 do
 * not end a token.
 */
#include <string>

#include <gtest/gtest.h>

#include "logging/log.hpp"

namespace tarnwick::logging {
namespace {

// In "Basic  two spaces" the token is empty and ends at the second space. In "Basic Basic abc" the
// second "Basic" is eaten as the token and is not matched again. A tab after "Basic" does not
// count as the space.
TEST(RedactBasicAuth, ReplacesEachTokenAfterBasicSpace) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"Proxy-Authenticate: Basic realm=x", "Proxy-Authenticate: Basic «redacted»"},
      {"Basic abc Basic def", "Basic «redacted» Basic «redacted»"},
      {"a text that ends in Basic ", "a text that ends in Basic «redacted»"},
      {"basic abc", "basic abc"},
      {"Basic\tabc", "Basic\tabc"},
      {"no credentials here", "no credentials here"},
      {"", ""},
      {"Basic  two spaces", "Basic «redacted» two spaces"},
      {"BasicBasic abc", "BasicBasic «redacted»"},
      {"xBasic abc", "xBasic «redacted»"},
      {"Basic Basic abc", "Basic «redacted» abc"},
      {"HTTP/1.1 407\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\nVia: x",
       "HTTP/1.1 407\r\nProxy-Authorization: Basic «redacted»\r\nVia: x"},
      {"Basic abc\tdef", "Basic «redacted»\tdef"},
      {"Basic abc\vdef\fghi", "Basic «redacted»\vdef\fghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_basic_auth(c.text), c.expected) << c.text;
}

TEST(RedactBasicAuth, UnicodeWhiteSpaceEndsTheToken) {
  const struct {
    std::string_view name;
    std::string_view space;
  } spaces[] = {
      {"U+0085 next line", "\u0085"},         {"U+00A0 no-break space", "\u00A0"},
      {"U+1680 ogham space mark", "\u1680"},  {"U+2003 em space", "\u2003"},
      {"U+2028 line separator", "\u2028"},    {"U+205F math space", "\u205F"},
      {"U+3000 ideographic space", "\u3000"},
  };
  for (const auto& s : spaces) {
    // The token includes a non-ASCII letter, so decoding must step over multi-byte characters
    // before it reaches the space.
    const std::string text = "Basic sécret" + std::string(s.space) + "tail";
    EXPECT_EQ(redact_basic_auth(text), "Basic «redacted»" + std::string(s.space) + "tail") << s.name;
  }
}

TEST(RedactBasicAuth, OtherCharactersStayInTheToken) {
  // Zero-width space and an accented letter are not white space.
  EXPECT_EQ(redact_basic_auth("Basic ab\u200Bcd\u00E9f rest"), "Basic «redacted» rest");
}

TEST(RedactBasicAuth, BrokenUtf8DoesNotEndTheTokenEarly) {
  // E3 40 40 would decode as U+3000 if its continuation bytes were not checked.
  EXPECT_EQ(redact_basic_auth("Basic ab\xE3@@secret more"), "Basic «redacted» more");
  // A lone 0xFF after the token is replaced by the replacement character in the output.
  EXPECT_EQ(redact_basic_auth("Basic abc \xFF"), "Basic «redacted» \uFFFD");
}

}  // namespace
}  // namespace tarnwick::logging
