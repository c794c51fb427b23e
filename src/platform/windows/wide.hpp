#pragma once
// UTF-8 text and the UTF-16 text that the wide Windows calls take.

#include <string>
#include <string_view>

namespace tarnwick::platform::windows {

/// `text` as UTF-16; invalid UTF-8 sequences become U+FFFD.
std::wstring widen(std::string_view text);

/// `text` as UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace tarnwick::platform::windows
