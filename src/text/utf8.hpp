#pragma once
// UTF-8 helpers shared by every reader of outside text: lossy decoding and Unicode white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::text {

/// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

/// `s` with every ill-formed sequence replaced by U+FFFD (as EF BF BD).
std::string utf8_lossy(std::string_view s);

/// True for the code points of Unicode's White_Space property.
bool is_unicode_space(char32_t cp) noexcept;

/// Decodes the code point at `s[i]` (valid UTF-8 assumed) and advances `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;

/// `s` without leading and trailing Unicode white space (valid UTF-8 assumed).
std::string_view trim_unicode(std::string_view s) noexcept;

/// True when `s` holds a control character (U+0000 to U+001F, U+007F to U+009F) or a Unicode
/// line or paragraph separator. Works on the bytes, so ill-formed input cannot hide a CR or LF.
bool has_control_or_line_break(std::string_view s) noexcept;

}  // namespace tarnwick::text
