#pragma once
// ASCII text helpers shared by the simulator's readers of protocol text.

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace tarnwick::upstream_sim {

/// Compares two texts with ASCII letters folded to lower case.
inline bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

/// The text without spaces and tabs at either end.
inline std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// A copy with ASCII letters in lower case.
inline std::string to_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tarnwick::upstream_sim
