#include "platform/local_time.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace tarnwick::platform {
namespace {

// Sets TZ for one test and puts the previous value back.
class ZoneOverride {
 public:
  explicit ZoneOverride(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
  }
  ZoneOverride(const ZoneOverride&) = delete;
  ZoneOverride& operator=(const ZoneOverride&) = delete;
  ~ZoneOverride() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

struct ZoneCase {
  std::string_view name;
  const char* zone;  // POSIX zone rules, so no time-zone database is needed
  std::string_view offset;
  friend void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.name; }
};

class UtcOffset : public testing::TestWithParam<ZoneCase> {};

TEST_P(UtcOffset, WrittenAsSignHoursColonMinutes) {
  ZoneOverride zone(GetParam().zone);
  EXPECT_EQ(utc_offset_now(), GetParam().offset);
}

// POSIX offsets count west of Greenwich, so "EST5" is five hours behind UTC.
INSTANTIATE_TEST_SUITE_P(
    Zones, UtcOffset,
    testing::Values(ZoneCase{"Utc", "UTC0", "+00:00"}, ZoneCase{"East", "CET-2", "+02:00"},
                    ZoneCase{"West", "EST5", "-05:00"}, ZoneCase{"HalfHourEast", "IST-5:30", "+05:30"},
                    ZoneCase{"QuarterHourEast", "NPT-5:45", "+05:45"},
                    ZoneCase{"HalfHourWest", "NST3:30", "-03:30"}, ZoneCase{"FarEast", "LINT-14", "+14:00"},
                    ZoneCase{"FarWest", "BIT12", "-12:00"},
                    ZoneCase{"SecondsDropped", "LMT-0:19:32", "+00:19"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtcOffset, FollowsAZoneChangedWhileRunning) {
  ZoneOverride first("UTC0");
  EXPECT_EQ(utc_offset_now(), "+00:00");
  ZoneOverride second("IST-5:30");
  EXPECT_EQ(utc_offset_now(), "+05:30");
}

// A zone whose daylight-saving time is in force all year reads its summer offset.
TEST(UtcOffset, DaylightSavingIncluded) {
  ZoneOverride zone("XST-1XDT,J1/0,J365/25");
  EXPECT_EQ(utc_offset_now(), "+02:00");
}

}  // namespace
}  // namespace tarnwick::platform
