#include "platform/windows/chrome_candidates.hpp"

#include <array>

namespace tarnwick::platform::windows {
namespace {

constexpr std::array<std::u16string_view, 3> location_variables = {
    u"ProgramFiles", u"ProgramFiles(x86)", u"LOCALAPPDATA"};

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Windows hands out any sequence of code units; only pairs of surrogates make valid Unicode.
bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_low_surrogate(text[i])) return false;
    if (!is_high_surrogate(text[i])) continue;
    if (i + 1 == text.size() || !is_low_surrogate(text[i + 1])) return false;
    ++i;
  }
  return true;
}

bool ends_with_separator(std::u16string_view dir) {
  return dir.ends_with(u'\\') || dir.ends_with(u'/');
}

bool is_bare_drive(std::u16string_view dir) { return dir.size() == 2 && dir[1] == u':'; }

// Windows path joining: no separator after an empty path, after one that already ends in a
// separator, or after a bare drive ("C:" names that drive's current directory).
std::u16string join(std::u16string_view dir, std::u16string_view relative) {
  std::u16string joined(dir);
  if (!dir.empty() && !ends_with_separator(dir) && !is_bare_drive(dir)) joined += u'\\';
  joined += relative;
  return joined;
}

}  // namespace

std::vector<std::u16string> chrome_candidates(const EnvironmentLookup& lookup) {
  std::vector<std::u16string> candidates;
  for (auto variable : location_variables) {
    auto value = lookup(variable);
    if (value && is_valid_utf16(*value)) candidates.push_back(join(*value, chrome_relative_path));
  }
  return candidates;
}

}  // namespace tarnwick::platform::windows
