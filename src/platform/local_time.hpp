#pragma once
// The local time zone as the user's system sees it right now.

#include <string>

namespace tarnwick::platform {

/// The local zone's current offset from UTC, daylight saving included, as a sign, two digits of
/// hours, a colon and two digits of minutes (strftime's "%:z"): "+02:00", "-05:00", "+00:00".
std::string utc_offset_now();

}  // namespace tarnwick::platform
