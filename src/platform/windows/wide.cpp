/*
 * Converts between UTF-8 and UTF-16 with the system's two-pass calls: the first call, given no
 * buffer, measures the result, and the second fills a string of exactly that size. Empty input,
 * and input longer than an int can count, gives an empty result.
 */
#include "platform/windows/wide.hpp"

#include <limits>

#include <windows.h>

namespace tarnwick::platform::windows {

// The counts go through int; the program's texts (paths, arguments, settings) are far shorter.
std::wstring widen(std::string_view text) {
  if (text.empty() || text.size() > std::numeric_limits<int>::max()) return {};
  const int size = static_cast<int>(text.size());
  // A conversion that fails gives a size of 0 here, so the result is then an empty text.
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > std::numeric_limits<int>::max()) return {};
  const int size = static_cast<int>(text.size());
  const int narrow_size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), narrow_size, nullptr, nullptr);
  return narrow;
}

}  // namespace tarnwick::platform::windows
