#include "platform/local_time.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

namespace tarnwick::platform {
namespace {

bool has_offset_form(const std::string& text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && digit(1) && digit(2) && text[3] == ':' &&
         digit(4) && digit(5);
}

TEST(WindowsLocalTimeTest, OffsetHasTheSignHoursColonMinutesForm) {
  EXPECT_TRUE(has_offset_form(utc_offset_now())) << utc_offset_now();
}

// Wine takes a program's time zone from TZ as the program starts, so CTest runs this test once
// per zone with TZ set; zones without daylight saving give the same offset on every day.
TEST(WindowsLocalTimeTest, OffsetIsTheZonesOffsetNow) {
  const std::map<std::wstring, std::string> offsets = {
      {L"UTC", "+00:00"},
      {L"Asia/Kolkata", "+05:30"},
      {L"Asia/Kathmandu", "+05:45"},
      {L"America/Caracas", "-04:00"},
      {L"Etc/GMT+11", "-11:00"},
      {L"Etc/GMT-14", "+14:00"},
  };
  std::wstring zone(256, L'\0');
  zone.resize(::GetEnvironmentVariableW(L"TZ", zone.data(), static_cast<DWORD>(zone.size())));
  const auto expected = offsets.find(zone);
  if (expected == offsets.end()) GTEST_SKIP() << "TZ names no zone of the table";
  EXPECT_EQ(utc_offset_now(), expected->second);
}

}  // namespace
}  // namespace tarnwick::platform
