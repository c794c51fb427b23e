/*
 * Tests the bandwidth tracker, which loads the month count from the stats file in a data
 * directory, counts recorded bytes per session and per month, judges limits given in megabytes and
 * writes the month count back. Each test builds its tracker through the fixture's load, which
 * supplies a scratch directory and a month clock that the test turns by hand, so the tracker
 * always sees the month the test last set. Parameterized suites walk the limit boundaries, the 5
 * MiB save step and the file forms that load accepts or rejects. The other tests cover month
 * rollover, explicit saves, failed writes, leftover temporaries and concurrent records.
 */
#include "bandwidth/bandwidth.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/file.hpp"
#include "json/scratch.hpp"

namespace tarnwick::bandwidth {
namespace {

namespace fs = std::filesystem;

// The largest std::uint64_t, 2^64 − 1; a limit in megabytes that would overflow on conversion is
// expected to come out as this value.
constexpr std::uint64_t max_bytes = 18446744073709551615ULL;

// A data directory in a temporary folder and a month clock the test turns by hand.
class TrackerTest : public testing::Test {
 protected:
  [[nodiscard]] fs::path stats_file() const { return dir_.path() / stats_file_name; }

  // Writes the text byte for byte and truncates whatever was there, so malformed cases such as a
  // byte order mark reach the tracker unchanged.
  void write_stats(const std::string& text) const { std::ofstream(stats_file(), std::ios::binary) << text; }

  // Yields none when there is no file, which tests use to show that nothing was written.
  [[nodiscard]] std::optional<std::string> stats_text() const { return json::read_file(stats_file()); }

  // Limits of 0 mean no limit, as the no_limits case shows. An empty data_dir falls back to the
  // scratch directory. The clock lambda captures this fixture, so every tracker must be gone
  // before the fixture is.
  std::unique_ptr<BandwidthTracker> load(std::uint64_t session_mb = 0, std::uint64_t month_mb = 0,
                                         fs::path data_dir = {}) {
    if (data_dir.empty()) data_dir = dir_.path();
    return BandwidthTracker::load(std::move(data_dir), session_mb, month_mb, [this] {
      std::lock_guard lock(month_mutex_);
      return month_;
    });
  }

  // Takes the same mutex as the clock lambda, because the tracker may read the month from other
  // threads.
  void set_month(std::string month) {
    std::lock_guard lock(month_mutex_);
    month_ = std::move(month);
  }

  test::TempDir dir_;
  std::mutex month_mutex_;
  std::string month_ = "2024-05";
};

// Limits are in megabytes; stored_month_bytes is written to the file before load, and recorded is
// added afterwards.
struct LimitCase {
  const char* name;
  std::uint64_t session_mb;
  std::uint64_t month_mb;
  std::uint64_t stored_month_bytes;
  std::uint64_t recorded;
  bool over;
};

class OverLimit : public TrackerTest, public testing::WithParamInterface<LimitCase> {};

// Reaching a limit exactly counts as over. With a 1 MB session limit, 1048575 recorded bytes stay
// under and 1048576 bytes are over. A 2 MB month limit is met by 1048576 stored plus 1048576
// recorded.
TEST_P(OverLimit, HoldsFromTheLimitItselfOn) {
  const LimitCase& c = GetParam();
  write_stats(Stats{"2024-05", c.stored_month_bytes}.to_json());
  auto tracker = load(c.session_mb, c.month_mb);
  tracker->record(c.recorded);
  EXPECT_EQ(tracker->over_limit(), c.over);
  EXPECT_EQ(tracker->snapshot().over_limit, c.over);
}

// In ceiling_never_reached, 2^44 MB times 2^20 would be 2^64, so the limit is capped at max_bytes,
// and a stored max_bytes − 1 stays below it.
INSTANTIATE_TEST_SUITE_P(
    Limits, OverLimit,
    testing::Values(LimitCase{"no_limits_huge_counts", 0, 0, max_bytes - 10, 10, false},
                    LimitCase{"session_just_below", 1, 0, 0, 1048575, false},
                    LimitCase{"session_exactly", 1, 0, 0, 1048576, true},
                    LimitCase{"session_above", 1, 0, 0, 1048577, true},
                    LimitCase{"month_below_with_stored_count", 0, 2, 1048576, 1048575, false},
                    LimitCase{"month_exactly_with_stored_count", 0, 2, 1048576, 1048576, true},
                    LimitCase{"month_reached_at_load", 0, 1, 1048576, 0, true},
                    LimitCase{"ceiling_never_reached", 17592186044416ULL, 17592186044416ULL, max_bytes - 1, 0,
                              false}),
    [](const auto& info) { return std::string(info.param.name); });

// The session limit of 0 stays 0, and the month limit of 2^44 MB overflows to max_bytes. The 100
// bytes already counted survive in both counts.
TEST_F(TrackerTest, SetLimitsConvertsMegabytesAndKeepsTheCounts) {
  auto tracker = load(5, 5);
  tracker->record(100);
  tracker->set_limits(0, 17592186044416ULL);
  const BandwidthState state = tracker->snapshot();
  EXPECT_EQ(state.session_limit, 0U);
  EXPECT_EQ(state.month_limit, max_bytes);
  EXPECT_EQ(state.session_bytes, 100U);
  EXPECT_EQ(state.month_bytes, 100U);
  EXPECT_FALSE(stats_text()) << "setting limits writes nothing";
}

// 2000000 bytes exceed the 1 MB session limit. The reset zeroes only the session count, which
// lifts the block, while the month keeps its 2000000.
TEST_F(TrackerTest, ResetSessionLeavesTheMonthCount) {
  auto tracker = load(1, 0);
  tracker->record(2000000);
  ASSERT_TRUE(tracker->over_limit());
  tracker->reset_session();
  const BandwidthState state = tracker->snapshot();
  EXPECT_EQ(state.session_bytes, 0U);
  EXPECT_EQ(state.month_bytes, 2000000U);
  EXPECT_FALSE(state.over_limit);
}

struct SaveStepCase {
  const char* name;
  std::uint64_t stored;  // month count in stats.json at load
  std::vector<std::uint64_t> records;
  std::optional<std::uint64_t> on_disk;  // none: stats.json keeps its content from before
};

class SaveStep : public TrackerTest, public testing::WithParamInterface<SaveStepCase> {};

// Growth is measured from the last loaded or written count. With 1000 stored, recording 5242879 is
// still one byte short of 5242880 and writes nothing, while 5242880 writes 5243880.
TEST_P(SaveStep, WritesOnceTheUnsavedGrowthReachesFiveMebibytes) {
  const SaveStepCase& c = GetParam();
  const std::string before = Stats{"2024-05", c.stored}.to_json();
  write_stats(before);
  auto tracker = load();
  for (std::uint64_t bytes : c.records) tracker->record(bytes);
  EXPECT_EQ(stats_text(), c.on_disk ? (Stats{"2024-05", *c.on_disk}.to_json()) : before);
}

// After the write at 6000000, a further 5242879 bytes is short of the next step, so the disk keeps
// 6000000. A further 5242880 bytes writes 11242880.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, SaveStep,
    testing::Values(SaveStepCase{"one_short", 0, {5242879}, std::nullopt},
                    SaveStepCase{"exactly", 0, {5242880}, 5242880},
                    SaveStepCase{"reached_in_steps", 0, {5242879, 0, 1}, 5242880},
                    SaveStepCase{"counted_from_the_loaded_count", 1000, {5242879}, std::nullopt},
                    SaveStepCase{"loaded_count_plus_step", 1000, {5242880}, 5243880},
                    SaveStepCase{"next_step_from_the_last_write", 0, {6000000, 5242879}, 6000000},
                    SaveStepCase{"second_step", 0, {6000000, 5242880}, 11242880}),
    [](const auto& info) { return std::string(info.param.name); });

// An April file counts as zero in May. The first 6000000 bytes reach the step and write the May
// key.
TEST_F(TrackerTest, FirstRecordOfANewMonthWritesTheNewKey) {
  write_stats(Stats{"2024-04", 9000000}.to_json());
  set_month("2024-05");
  auto tracker = load();
  EXPECT_EQ(tracker->snapshot().month_bytes, 0U);
  tracker->record(6000000);
  EXPECT_EQ(stats_text(), R"({"month_key":"2024-05","month_bytes":6000000})");
}

// The 4000000 unsaved May bytes are dropped at the rollover. June starts at 6000000, which meets
// the step and is written, while the session count keeps both records at 10000000.
TEST_F(TrackerTest, RolloverWhileRunningRestartsTheMonthCount) {
  auto tracker = load();
  tracker->record(4000000);
  set_month("2024-06");
  tracker->record(6000000);
  const BandwidthState state = tracker->snapshot();
  EXPECT_EQ(state.month_bytes, 6000000U);
  EXPECT_EQ(state.session_bytes, 10000000U) << "the session count spans months";
  EXPECT_EQ(stats_text(), R"({"month_key":"2024-06","month_bytes":6000000})");
}

// Reading over_limit or snapshot after the clock moves already shows the new month at zero. The
// session count of 1048576 still meets the new 1 MB session limit in July.
TEST_F(TrackerTest, NewMonthLiftsAMonthBlockButNotASessionBlock) {
  auto tracker = load(0, 1);
  tracker->record(1048576);
  ASSERT_TRUE(tracker->over_limit());
  set_month("2024-06");
  EXPECT_FALSE(tracker->over_limit());
  EXPECT_EQ(tracker->snapshot().month_bytes, 0U);

  tracker->set_limits(1, 1);
  EXPECT_TRUE(tracker->over_limit()) << "the session count is not reset by the month";
  set_month("2024-07");
  const BandwidthState state = tracker->snapshot();
  EXPECT_EQ(state.month_bytes, 0U);
  EXPECT_TRUE(state.over_limit);
}

// Save writes the month the tracker holds, even though the clock has moved on to June.
TEST_F(TrackerTest, SaveWritesWithoutRollover) {
  auto tracker = load();
  tracker->record(123);
  set_month("2024-06");
  tracker->save();
  EXPECT_EQ(stats_text(), R"({"month_key":"2024-05","month_bytes":123})");
}

TEST_F(TrackerTest, SaveCreatesTheDataDirectory) {
  const fs::path data_dir = dir_.path() / "a" / "b";
  auto tracker = load(0, 0, data_dir);
  tracker->record(7);
  tracker->save();
  EXPECT_EQ(json::read_file(data_dir / stats_file_name), R"({"month_key":"2024-05","month_bytes":7})");
}

struct LoadCase {
  const char* name;
  std::string text;
  std::uint64_t month_bytes;
};

class LoadStats : public TrackerTest, public testing::WithParamInterface<LoadCase> {};

// Every case leaves the file as it was, and the directory holds only that file.
TEST_P(LoadStats, CountsOnlyAValidFileOfThisMonthAndNeverWrites) {
  write_stats(GetParam().text);
  auto tracker = load();
  const BandwidthState state = tracker->snapshot();
  EXPECT_EQ(state.month_bytes, GetParam().month_bytes);
  EXPECT_EQ(state.session_bytes, 0U);
  EXPECT_EQ(stats_text(), GetParam().text);
  EXPECT_EQ(dir_.entries(), 1U);
}

// Only an object with exact, unique keys in any order (extra keys allowed) or a two-element array
// is accepted. Any other form, type, month or encoding counts zero.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadStats,
    testing::Values(
        LoadCase{"this_month", R"({"month_key":"2024-05","month_bytes":42})", 42},
        LoadCase{"extra_keys", R"({"month_bytes":42,"note":{"x":[1]},"month_key":"2024-05"})", 42},
        LoadCase{"array_form", R"(["2024-05",42])", 42},
        LoadCase{"other_month", R"({"month_key":"2024-04","month_bytes":42})", 0},
        LoadCase{"key_not_exact", R"({"month_key":"2024-5","month_bytes":42})", 0},
        LoadCase{"negative", R"({"month_key":"2024-05","month_bytes":-42})", 0},
        LoadCase{"fraction", R"({"month_key":"2024-05","month_bytes":42.5})", 0},
        LoadCase{"string", R"({"month_key":"2024-05","month_bytes":"42"})", 0},
        LoadCase{"duplicate_key", R"({"month_key":"2024-05","month_key":"2024-05","month_bytes":42})", 0},
        LoadCase{"not_json", "not json", 0},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"month_key\":\"2024-05\",\"month_bytes\":42}", 0},
        LoadCase{"invalid_utf8", "{\"month_key\":\"2024-05\xFF\",\"month_bytes\":42}", 0},
        LoadCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackerTest, MissingOrUnreadableFileCountsZeroAndCreatesNothing) {
  auto tracker = load();
  EXPECT_EQ(tracker->snapshot().month_bytes, 0U);
  EXPECT_EQ(dir_.entries(), 0U);

  // A directory in the file's place cannot be read as a file, so load counts zero instead of
  // failing.
  fs::create_directory(stats_file());
  EXPECT_EQ(load()->snapshot().month_bytes, 0U);
}

// What saves that a crash interrupted left beside the file goes at the next start; the file
// itself is read as it is.
TEST_F(TrackerTest, LoadingRemovesTheTemporariesOfInterruptedSaves) {
  write_stats(R"({"month_key":"2024-05","month_bytes":42})");
  for (const char* name : {".stats.json.a1B2c3", ".stats.json.ZZZZZZ"})
    std::ofstream(dir_.path() / name) << "{";
  std::ofstream(dir_.path() / ".config.json.a1B2c3") << "{";  // another file's: not ours to touch
  // The two stats temporaries are removed, leaving the stats file and the other file's temporary,
  // which makes two entries.
  EXPECT_EQ(load()->snapshot().month_bytes, 42U);
  EXPECT_EQ(stats_text(), R"({"month_key":"2024-05","month_bytes":42})");
  EXPECT_EQ(dir_.entries(), 2U);
  EXPECT_TRUE(fs::exists(dir_.path() / ".config.json.a1B2c3"));
}

// A data directory below a regular file can never be created, not even by root.
TEST_F(TrackerTest, UnwritableDataDirectoryKeepsCountingAndStillAdvancesTheSavedCount) {
  std::ofstream(dir_.path() / "blocker") << "x";
  const fs::path data_dir = dir_.path() / "blocker" / "data";
  // The parent path is a regular file, so save cannot create the directory. Counting goes on, and
  // 6000000 bytes stay under the 10 MB month limit.
  auto tracker = load(0, 10, data_dir);
  tracker->record(6000000);
  tracker->save();
  EXPECT_EQ(tracker->snapshot().month_bytes, 6000000U);
  EXPECT_FALSE(tracker->over_limit());

  // Once the directory can be made, the growth since the failed write is what counts.
  fs::remove(dir_.path() / "blocker");
  // The failed write at 6000000 still becomes the base. 5242879 more bytes are one short of the
  // step, and the next byte reaches it and writes 11242880.
  tracker->record(5242879);
  EXPECT_FALSE(fs::exists(data_dir));
  tracker->record(1);
  EXPECT_EQ(json::read_file(data_dir / stats_file_name), R"({"month_key":"2024-05","month_bytes":11242880})");
}

TEST_F(TrackerTest, AFailedWriteLeavesThePreviousFileWhole) {
  const std::string before = R"({"month_key":"2024-05","month_bytes":1})";
  write_stats(before);
  auto tracker = load();
  {
    // Within this scope the write of 6000001 fails. The old file stays whole, no temporary
    // remains, and the in-memory count of 1 + 6000000 is kept.
    test::FileSizeLimit limit(8);
    tracker->record(6000000);
    tracker->save();
  }
  EXPECT_EQ(stats_text(), before);
  EXPECT_EQ(dir_.entries(), 1U) << "no temporary file is left behind";
  EXPECT_EQ(tracker->snapshot().month_bytes, 6000001U);
}

TEST_F(TrackerTest, ConcurrentRecordsAreAllCountedAndTheLastSaveHoldsTheTotal) {
  constexpr int threads = 8;
  constexpr int records_per_thread = 2000;
  constexpr std::uint64_t bytes = 4099;
  auto tracker = load();
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < records_per_thread; ++i) {
        // Calling over_limit between records interleaves reads with the writes from the other
        // threads.
        tracker->record(bytes);
        (void)tracker->over_limit();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // 4099 bytes × 8 threads × 2000 records comes to 65584000, which crosses the save step many
  // times, so automatic writes race with each other.
  const std::uint64_t total = bytes * threads * records_per_thread;
  EXPECT_EQ(tracker->snapshot().month_bytes, total);
  EXPECT_EQ(tracker->snapshot().session_bytes, total);
  tracker->save();
  EXPECT_EQ(stats_text(), (Stats{"2024-05", total}.to_json()));
  EXPECT_EQ(dir_.entries(), 1U);
}

}  // namespace
}  // namespace tarnwick::bandwidth
