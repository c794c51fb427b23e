/*
 * Counts relayed bytes per relay run and per local month, and keeps the month count in stats.json.
 * record, over_limit and snapshot first roll the counters over when the month clock gives a new
 * key, all under the counters mutex. A write takes a numbered Stats copy under that mutex and
 * writes it later under the file mutex, so disk work never holds up counting. load seeds the month
 * count from the file only when the file's month key matches the current one.
 */
#include "bandwidth/bandwidth.hpp"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "json/decode.hpp"
#include "json/file.hpp"
#include "json/write.hpp"

namespace tarnwick::bandwidth {

// Outside the anonymous namespace, so that the reader's templates find it by argument lookup.
static json::Status decode(json::View value, Stats& out) {
  // Both keys are required, so a record missing either makes parse give nothing, and load then
  // counts 0.
  return json::read_record(value, "struct Stats", json::required("month_key", out.month_key),
                           json::required("month_bytes", out.month_bytes));
}

namespace {

std::uint64_t loaded_month_bytes(const std::filesystem::path& file, std::string_view month_key) {
  // Leftover temporaries are removed before reading. An unreadable or unparsable file, or one from
  // another month, yields 0.
  json::remove_leftover_temporaries(file);
  const auto text = json::read_file(file);
  if (!text) return 0;
  const auto stats = Stats::parse(*text);
  return stats && stats->month_key == month_key ? stats->month_bytes : 0;
}

}  // namespace

std::string current_month_key() {
  // One per thread, so that no lock is taken beside the tracker's.
  thread_local MonthKeys keys;
  return keys.at(std::time(nullptr));
}

std::string MonthKeys::at(std::time_t instant) {
  // Fast path: the instant lies in the held month [begins_, ends_). While begins_ equals ends_ the
  // range is empty, so the month is worked out again.
  if (begins_ <= instant && instant < ends_) return key_;
  std::tm local{};
  localtime_r(&instant, &local);
  // tm_year counts from 1900 and tm_mon from 0, which is why both offsets are added.
  key_ = fmt::format("{:04}-{:02}", local.tm_year + 1900, local.tm_mon + 1);
  // Midnight on the 1st, or where a zone skips that midnight, the first instant of the 1st.
  std::tm first{};
  first.tm_year = local.tm_year;
  first.tm_mon = local.tm_mon;
  first.tm_mday = 1;
  // tm_isdst -1 lets mktime decide whether daylight saving applies at that instant.
  first.tm_isdst = -1;
  std::tm next = first;
  ++next.tm_mon;  // December's next month is normalised into the next year
  begins_ = std::mktime(&first);
  ends_ = std::mktime(&next);
  // If either conversion fails, or the instant lies outside the bounds just computed, both bounds
  // are made equal. This empties the range so the next call recomputes, while the key is still
  // returned.
  if (begins_ == -1 || ends_ == -1 || !(begins_ <= instant && instant < ends_)) begins_ = ends_ = 0;
  return key_;
}

std::uint64_t limit_bytes(std::uint64_t megabytes) noexcept {
  // Below 2^44 MB the product stays under 2^64 (2^44 × 2^20 would be exactly 2^64), so it is
  // exact; from there on it saturates. Example: 10 MB gives 10,485,760 bytes.
  return megabytes < limit_ceiling_mb ? megabytes * mb : std::numeric_limits<std::uint64_t>::max();
}

std::string Stats::to_json() const {
  return fmt::format(R"({{"month_key":{},"month_bytes":{}}})", json::quote_string(month_key), month_bytes);
}

std::optional<Stats> Stats::parse(std::string_view text) {
  auto stats = json::read<Stats>(text);
  if (!stats) return std::nullopt;
  return std::move(*stats);
}

std::string BandwidthState::to_json() const {
  return fmt::format(
      R"({{"sessionBytes":{},"sessionLimit":{},"monthBytes":{},"monthLimit":{},"overLimit":{}}})",
      session_bytes, session_limit, month_bytes, month_limit, over_limit);
}

std::unique_ptr<BandwidthTracker> BandwidthTracker::load(std::filesystem::path data_dir,
                                                         std::uint64_t session_limit_mb,
                                                         std::uint64_t month_limit_mb,
                                                         MonthClock month_clock) {
  BandwidthCounters counters;
  counters.month_key = month_clock();
  // The month key is read once and used both for the file check and for the counters, so the
  // loaded count belongs to the key held.
  counters.month_bytes = loaded_month_bytes(data_dir / stats_file_name, counters.month_key);
  // The loaded count counts as saved, so record writes again only after a further 5 MiB of growth.
  counters.saved_month_bytes = counters.month_bytes;
  counters.session_limit = limit_bytes(session_limit_mb);
  counters.month_limit = limit_bytes(month_limit_mb);
  return std::make_unique<BandwidthTracker>(std::move(data_dir), std::move(counters), std::move(month_clock));
}

BandwidthTracker::BandwidthTracker(std::filesystem::path data_dir, BandwidthCounters counters,
                                   MonthClock clock)
    : data_dir_(std::move(data_dir)), month_clock_(std::move(clock)), counters_(std::move(counters)) {}

void BandwidthTracker::record(std::uint64_t bytes) {
  std::optional<PendingWrite> pending;
  {
    std::lock_guard lock(mutex_);
    // The rollover comes first, so bytes of a new month never land on the old month's count.
    rollover_locked();
    counters_.session_bytes += bytes;
    counters_.month_bytes += bytes;
    const std::uint64_t saved = counters_.saved_month_bytes;
    // The guard keeps the subtraction from wrapping. Example: saved 10,000,000 and month
    // 15,300,000 leave 5,300,000 unsaved, which is at least 5,242,880, so a write is taken.
    const std::uint64_t unsaved = counters_.month_bytes > saved ? counters_.month_bytes - saved : 0;
    if (unsaved >= save_step) pending = take_write_locked();
  }
  // The file is written after the counters mutex is released, so other threads keep counting
  // meanwhile.
  if (pending) write(*pending);
}

bool BandwidthTracker::over_limit() {
  std::lock_guard lock(mutex_);
  rollover_locked();
  return over_limit_locked();
}

void BandwidthTracker::reset_session() {
  std::lock_guard lock(mutex_);
  counters_.session_bytes = 0;
}

void BandwidthTracker::set_limits(std::uint64_t session_mb, std::uint64_t month_mb) {
  std::lock_guard lock(mutex_);
  counters_.session_limit = limit_bytes(session_mb);
  // A limit of 0 MB becomes 0 bytes, which over_limit_locked treats as no limit.
  counters_.month_limit = limit_bytes(month_mb);
}

BandwidthState BandwidthTracker::snapshot() {
  std::lock_guard lock(mutex_);
  rollover_locked();
  return BandwidthState{counters_.session_bytes, counters_.session_limit, counters_.month_bytes,
                        counters_.month_limit, over_limit_locked()};
}

void BandwidthTracker::save() {
  PendingWrite pending;
  {
    std::lock_guard lock(mutex_);
    // A write is taken even when the count has not changed, so save always writes the current
    // count.
    pending = take_write_locked();
  }
  write(pending);
}

void BandwidthTracker::rollover_locked() {
  std::string key = month_clock_();
  // The keys are compared for equality only, so any different key, including an earlier one from a
  // clock set back, resets the month count and its saved mark.
  if (key == counters_.month_key) return;
  counters_.month_key = std::move(key);
  counters_.month_bytes = 0;
  counters_.saved_month_bytes = 0;
}

bool BandwidthTracker::over_limit_locked() const {
  // The comparison is >=, so reaching a limit exactly already counts as over it.
  return (counters_.session_limit != 0 && counters_.session_bytes >= counters_.session_limit) ||
         (counters_.month_limit != 0 && counters_.month_bytes >= counters_.month_limit);
}

// The count counts as saved from here on, whether or not the write succeeds, so a disk that
// refuses writes costs one attempt per 5 MiB and no more.
BandwidthTracker::PendingWrite BandwidthTracker::take_write_locked() {
  counters_.saved_month_bytes = counters_.month_bytes;
  // The numbers rise strictly under the counters mutex, so a higher number always carries the
  // later count.
  return PendingWrite{Stats{counters_.month_key, counters_.month_bytes}, ++writes_taken_};
}

// Failures are dropped: the counts live on in memory and the next write tries again.
void BandwidthTracker::write(const PendingWrite& pending) {
  std::lock_guard lock(file_mutex_);
  // Writers may reach file_mutex_ in any order. A copy numbered no higher than the last one
  // written is dropped, so an older count never replaces a newer one on disk.
  if (pending.number <= last_written_) return;  // a later count is already on disk
  last_written_ = pending.number;
  std::error_code ignored;
  // The directory is made again in case it has gone since load. A failure here is ignored, and the
  // atomic write then fails and is dropped.
  std::filesystem::create_directories(data_dir_, ignored);
  (void)json::write_file_atomically(data_dir_ / stats_file_name, pending.stats.to_json());
}

}  // namespace tarnwick::bandwidth
