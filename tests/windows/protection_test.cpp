/*
 * Tests the account's data protection from user_data_protection: protect turns bytes into text,
 * and unprotect gives the bytes back or nullopt for text it refuses. Each case is unprotected by
 * the instance that protected it and by a second instance from a new call, which must accept the
 * same text. Other tests check that equal input protected twice gives different text, and that
 * altered, truncated, empty, non-base64 or unrelated text is refused.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/data_protection.hpp"

namespace tarnwick::platform {
namespace {

// Protected text must hold only printable ASCII, bytes from space (0x20) through '~' (0x7e).
bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct RoundTripCase {
  const char* name;
  std::string bytes;
};

TEST(AccountProtectionTest, RoundTripsEveryKindOfBytes) {
  // The explicit length of 8 keeps both NULs in the binary case; a plain char literal would stop
  // at the first.
  const RoundTripCase cases[] = {
      {"a password", "hunter2"},
      {"UTF-8 text", "p\xc3\xa4ssw\xc3\xb6rd \xe2\x98\x83"},
      {"binary with NULs", std::string("\0\x01\xfe\xff\0end", 8)},
      {"long", std::string(4096, 'x')},
  };
  const auto protection = user_data_protection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    const std::string text = protection->protect(c.bytes, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(printable_ascii(text)) << text;
    // The input must not appear inside the output, so the text is more than a visible copy of the
    // clear bytes.
    EXPECT_EQ(text.find(c.bytes), std::string::npos);
    EXPECT_EQ(protection->unprotect(text), c.bytes);
    // Another instance is the same account's protection.
    EXPECT_EQ(user_data_protection()->unprotect(text), c.bytes);
  }
}

TEST(AccountProtectionTest, EachProtectionIsFresh) {
  const auto protection = user_data_protection();
  std::error_code error;
  const std::string first = protection->protect("same", error);
  const std::string second = protection->protect("same", error);
  ASSERT_FALSE(error);
  // Equal input gives unequal text, yet both must still open to the same bytes.
  EXPECT_NE(first, second);
  EXPECT_EQ(protection->unprotect(first), "same");
  EXPECT_EQ(protection->unprotect(second), "same");
}

// Flips one base64 digit to another, so the blob behind it differs in a few bits. The sealed
// data and its signature make up the blob's second half.
std::string with_digit_changed(std::string text, std::size_t at) {
  // 'A' becomes 'B' and every other digit becomes 'A', so the character always changes and stays a
  // base64 digit.
  text[at] = text[at] == 'A' ? 'B' : 'A';
  return text;
}

TEST(AccountProtectionTest, RefusesAlteredOrForeignText) {
  const auto protection = user_data_protection();
  std::error_code error;
  const std::string good = protection->protect("hunter2", error);
  ASSERT_FALSE(error);
  // More than 16 characters keeps the indexes used below inside the text.
  ASSERT_GT(good.size(), 16U);
  // The case below changes the digit before the last one. A-to-B flips only the lowest of a
  // digit's six bits, which the last digit before '=' padding may not carry into the bytes; the
  // digit before it always does.
  const auto last_digit = good.find_last_not_of('=');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a digit of the sealed data changed", with_digit_changed(good, good.size() * 3 / 4)},
      {"the last digit changed", with_digit_changed(good, last_digit - 1)},
      {"cut short", good.substr(0, good.size() - 8)},
      {"empty", ""},
      {"not base64", "!!!! not base64 !!!!"},
      {"a key file's protected text", "q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8BI0VniavN7wEjRWeJ"},
      {"a clear password", "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must be refused outright with nullopt, not partly decoded.
    EXPECT_EQ(protection->unprotect(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tarnwick::platform
