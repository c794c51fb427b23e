#pragma once
// Case folding of the ASCII letters alone: protocol names, header names and host names compare
// without case whatever the process's locale, and bytes outside A-Z are never touched.

#include <algorithm>
#include <string>
#include <string_view>

namespace tarnwick::text {

/// `c` with A-Z mapped to a-z; every other byte as it is.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` with a-z mapped to A-Z; every other byte as it is.
constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// True for 0-9, A-Z and a-z only, whatever the locale says of other bytes.
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/// `s` with A-Z mapped to a-z.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// True when `a` and `b` are equal once A-Z are mapped to a-z.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// True when `s` begins with `prefix`, A-Z and a-z taken as the same.
constexpr bool istarts_with_ascii(std::string_view s, std::string_view prefix) noexcept {
  return iequals_ascii(s.substr(0, std::min(s.size(), prefix.size())), prefix);
}

}  // namespace tarnwick::text
