#include "platform/local_time.hpp"

#include <cstdlib>

#include <time.h>

namespace tarnwick::platform {
namespace {

constexpr long seconds_per_minute = 60;
constexpr long minutes_per_hour = 60;

// Offsets stay within a day, so hours and minutes always fit two digits.
std::string two_digits(long value) {
  return {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
}

// "%:z" drops the seconds of historical offsets such as +00:19:32, so whole minutes are kept.
std::string offset_text(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long minutes = std::labs(offset_seconds) / seconds_per_minute;
  return sign + two_digits(minutes / minutes_per_hour) + ':' + two_digits(minutes % minutes_per_hour);
}

}  // namespace

std::string utc_offset_now() {
  // localtime_r need not look at the zone again; tzset picks up a zone changed since the last
  // call (TZ or /etc/localtime), so the offset is the one in force now.
  tzset();
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return offset_text(0);
  return offset_text(local.tm_gmtoff);
}

}  // namespace tarnwick::platform
