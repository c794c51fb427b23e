#pragma once
// The two written forms: compact for answers and small files, pretty for the settings file.
// Both escape quotation mark and backslash, write \b \f \n \r \t, other control characters as
// \u00xx in lower-case hex, and leave every other character, non-ASCII included, as UTF-8.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::json {

/// One line, no spaces: {"a":1,"b":[]}. Malformed UTF-8 in a string becomes U+FFFD.
std::string compact(const nlohmann::ordered_json& value);

/// Two-space indentation, "key": value, "[]" and "{}" for empty containers, single line feeds,
/// none after the closing bracket. Malformed UTF-8 in a string becomes U+FFFD.
std::string pretty(const nlohmann::ordered_json& value);

/// `text` as a JSON string literal, quotes included.
std::string quote_string(std::string_view text);

}  // namespace tarnwick::json
