#include "platform/local_time.hpp"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::platform {
namespace {

constexpr long seconds_per_minute = 60;
constexpr long minutes_per_hour = 60;

// "%:z" drops the seconds of historical offsets such as +00:19:32, so whole minutes are kept.
std::string offset_text(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long minutes = std::labs(offset_seconds) / seconds_per_minute;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, minutes / minutes_per_hour, minutes % minutes_per_hour);
  return text;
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
