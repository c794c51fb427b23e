/*
 * Tests `DailyFile`, which writes into one file per UTC day named by `log_file_name`. The fixture
 * opens it with a clock lambda that reads `now_`, so a test moves time by assigning `now_` between
 * writes. Opening creates the directories and today's file with mode 0600 and appends to any
 * existing file. A new day's file is opened at the first write on or after UTC midnight, and only
 * if that open succeeds.
 */
#include "logging/detail/daily_file.hpp"

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logging/helpers.hpp"
#include "json/scratch.hpp"

namespace tarnwick::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::names_in;
using test::read_file;

// The fixture's clock starts at 08:00 UTC on this day.
constexpr sys_days jan_31 = sys_days{2026y / January / 31};

TEST(LogFileName, IsPrefixFullStopAndUtcDate) {
  const struct {
    sys_days day;
    std::string_view name;
  } cases[] = {
      {jan_31, "tarnwick.log.2026-01-31"},
      {sys_days{2027y / March / 5}, "tarnwick.log.2027-03-05"},
      {sys_days{1999y / December / 9}, "tarnwick.log.1999-12-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_name(c.day), c.name);
}

class DailyFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<DailyFile> open(const std::filesystem::path& dir) {
    // The lambda captures `this` rather than a copy of `now_`, so later changes to `now_` reach a
    // file that is already open.
    return DailyFile::open(dir, [this] { return now_; });
  }
  std::string content(sys_days day) const { return read_file(logs() / log_file_name(day)); }
  std::filesystem::path logs() const { return temp_.path() / "logs"; }

  tarnwick::test::TempDir temp_;
  system_clock::time_point now_ = jan_31 + 8h;
};

TEST_F(DailyFileTest, OpenCreatesMissingDirectoriesAndTodaysEmptyFile) {
  const auto nested = temp_.path() / "a" / "b";
  ASSERT_NE(open(nested), nullptr);
  EXPECT_EQ(names_in(nested), std::set<std::string>{"tarnwick.log.2026-01-31"});
  EXPECT_EQ(read_file(nested / "tarnwick.log.2026-01-31"), "");
}

TEST_F(DailyFileTest, FileIsPrivateToTheUser) {
  ASSERT_NE(open(logs()), nullptr);
  struct stat info {};
  ASSERT_EQ(::stat((logs() / log_file_name(jan_31)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

// A plain file used as the directory, and as a parent of it, both make `open` return null.
TEST_F(DailyFileTest, OpenFailsWhenTheDirectoryCannotExist) {
  std::ofstream(temp_.path() / "plain-file") << "x";
  EXPECT_EQ(open(temp_.path() / "plain-file"), nullptr);
  EXPECT_EQ(open(temp_.path() / "plain-file" / "logs"), nullptr);
}

TEST_F(DailyFileTest, SecondOpenOnTheSameDayAppends) {
  open(logs())->write("first run\n");
  open(logs())->write("second run\n");
  EXPECT_EQ(content(jan_31), "first run\nsecond run\n");
}

// In POSIX TZ syntax "UTC-14" is 14 hours ahead of UTC, so local midnight falls far from UTC
// midnight. `tzset` makes the C library reread the variable.
TEST_F(DailyFileTest, RollsOverAtTheFirstLineAtOrAfterUtcMidnight) {
  // Local midnight plays no part: a zone far from UTC must not move the switch.
  const test::ScopedEnv zone("TZ", "UTC-14");
  ::tzset();

  auto file = open(logs());
  file->write("morning\n");
  // One microsecond before UTC midnight still belongs to January 31.
  now_ = jan_31 + 23h + 59min + 59s + 999'999us;
  file->write("last microsecond\n");
  now_ = jan_31 + 24h;
  file->write("midnight\n");
  now_ = jan_31 + 24h + 5h;
  file->write("later\n");

  EXPECT_EQ(content(jan_31), "morning\nlast microsecond\n");
  EXPECT_EQ(content(jan_31 + days{1}), "midnight\nlater\n");
}

// Moving the clock creates no file by itself. The February 3 file appears only at the next write,
// and no files are made for the skipped days.
TEST_F(DailyFileTest, NoFileForDaysWithoutLines) {
  auto file = open(logs());
  now_ = jan_31 + days{3} + 1h;
  EXPECT_EQ(names_in(logs()), std::set<std::string>{"tarnwick.log.2026-01-31"});
  file->write("after a quiet weekend\n");
  EXPECT_EQ(names_in(logs()), (std::set<std::string>{"tarnwick.log.2026-01-31", "tarnwick.log.2026-02-03"}));
  EXPECT_EQ(content(jan_31 + days{3}), "after a quiet weekend\n");
}

// A directory with the next day's file name makes that file impossible to open. The write then
// goes to January 31's file. Once the directory is removed, the next write retries and reaches the
// new day's file.
TEST_F(DailyFileTest, KeepsThePreviousFileWhileTheNewDaysFileCannotBeOpened) {
  auto file = open(logs());
  const auto blocker = logs() / log_file_name(jan_31 + days{1});
  std::filesystem::create_directory(blocker);
  now_ = jan_31 + days{1} + 1h;
  file->write("still yesterday's file\n");
  std::filesystem::remove(blocker);
  file->write("today's file\n");
  EXPECT_EQ(content(jan_31), "still yesterday's file\n");
  EXPECT_EQ(content(jan_31 + days{1}), "today's file\n");
}

}  // namespace
}  // namespace tarnwick::logging
