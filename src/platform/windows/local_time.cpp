#include "platform/local_time.hpp"

#include <cstdint>
#include <cstdlib>

#include <windows.h>

namespace tarnwick::platform {
namespace {

constexpr std::int64_t ticks_per_minute = std::int64_t{10'000'000} * 60;
constexpr std::int64_t minutes_per_hour = 60;

std::int64_t ticks(const SYSTEMTIME& time) {
  FILETIME file_time{};
  if (!::SystemTimeToFileTime(&time, &file_time)) return 0;
  return static_cast<std::int64_t>((std::uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime);
}

// Offsets stay within a day, so hours and minutes always fit two digits.
void append_two_digits(std::string& text, std::int64_t value) {
  text += static_cast<char>('0' + value / 10);
  text += static_cast<char>('0' + value % 10);
}

std::string offset_text(std::int64_t offset_minutes) {
  std::string text(1, offset_minutes < 0 ? '-' : '+');
  const std::int64_t minutes = std::llabs(offset_minutes);
  append_two_digits(text, minutes / minutes_per_hour);
  text += ':';
  append_two_digits(text, minutes % minutes_per_hour);
  return text;
}

}  // namespace

// The zone's biases say only which rule applies in which part of the year; converting this very
// moment to local time lets the system pick the rule in force now, daylight saving included.
std::string utc_offset_now() {
  SYSTEMTIME utc{};
  ::GetSystemTime(&utc);
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return offset_text(0);
  return offset_text((ticks(local) - ticks(utc)) / ticks_per_minute);
}

}  // namespace tarnwick::platform
