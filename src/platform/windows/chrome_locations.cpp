#include "platform/chrome_locations.hpp"

#include <windows.h>

#include "platform/windows/chrome_candidates.hpp"

namespace tarnwick::platform {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// Tells an unset variable (none) from an empty one (an empty text), as the candidates differ.
std::optional<std::u16string> environment_variable(std::u16string_view name) {
  const std::wstring wide_name(name.begin(), name.end());
  std::wstring value(1, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got =
        ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::u16string{};
    }
    // Too small a buffer gives the size it needs, terminator included; the value may also have
    // grown between two calls.
    if (got >= value.size()) {
      value.resize(got);
      continue;
    }
    return std::u16string(value.begin(), value.begin() + got);
  }
}

}  // namespace

std::vector<std::filesystem::path> chrome_locations() {
  std::vector<std::filesystem::path> locations;
  for (const auto& candidate : windows::chrome_candidates(environment_variable)) {
    locations.emplace_back(std::wstring(candidate.begin(), candidate.end()));
  }
  return locations;
}

}  // namespace tarnwick::platform
