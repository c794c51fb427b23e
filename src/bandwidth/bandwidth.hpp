#pragma once
// Bytes per relay run and per local calendar month, the two limits, and stats.json.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bandwidth {

/// Bytes in one MB of a limit.
inline constexpr std::uint64_t mb = 1048576;
/// A limit of this many MB or more means the largest 64-bit byte count.
inline constexpr std::uint64_t limit_ceiling_mb = std::uint64_t{1} << 44;
/// Unsaved growth of the month count that causes a write of stats.json.
inline constexpr std::uint64_t save_step = 5242880;
/// The statistics file in the data directory.
inline constexpr std::string_view stats_file_name = "stats.json";

/// The local calendar month, "%Y-%m".
std::string current_month_key();

/// The local calendar month of an instant, "%Y-%m", converted and formatted again only when an
/// instant falls outside the month of the previous one: the relay asks on every request. The
/// month is held as the two instants where it begins and ends, so a change of the local-time
/// offset inside it (daylight saving) needs nothing, and a clock set back or forward past either
/// end takes the month afresh. Not for use by two threads at once.
class MonthKeys {
 public:
  [[nodiscard]] std::string at(std::time_t instant);

 private:
  std::string key_;
  std::time_t begins_ = 0;
  std::time_t ends_ = 0;  // equal to begins_ while no month is held
};

/// MB × 1,048,576, or the largest 64-bit value from 2^44 MB on.
std::uint64_t limit_bytes(std::uint64_t megabytes) noexcept;

/// The content of stats.json: the month count and the month it belongs to.
struct Stats {
  std::string month_key;
  std::uint64_t month_bytes = 0;
  /// {"month_key":"…","month_bytes":N}
  [[nodiscard]] std::string to_json() const;
  /// Object with both keys (any order, each once, others skipped) or the two-value array.
  static std::optional<Stats> parse(std::string_view text);
};

/// The tracker's counts and limits, all guarded by its mutex.
struct BandwidthCounters {
  std::string month_key;
  std::uint64_t session_bytes = 0;
  std::uint64_t month_bytes = 0;
  std::uint64_t session_limit = 0;
  std::uint64_t month_limit = 0;
  std::uint64_t saved_month_bytes = 0;
};

/// The counts and limits as the front end sees them.
struct BandwidthState {
  std::uint64_t session_bytes = 0;
  std::uint64_t session_limit = 0;
  std::uint64_t month_bytes = 0;
  std::uint64_t month_limit = 0;
  bool over_limit = false;
  /// {"sessionBytes":..,"sessionLimit":..,"monthBytes":..,"monthLimit":..,"overLimit":..}
  [[nodiscard]] std::string to_json() const;
};

/// Counts relayed bytes, holds the limits and keeps the month count in stats.json. Every
/// operation is safe from any thread and none reports a failure.
///
/// The counters mutex is held only for the counts. stats.json is replaced by a flushed
/// temporary file, which is too slow to do under that mutex while every request asks
/// over_limit(); so a write takes a numbered copy of the count under the counters mutex and
/// writes it under a second mutex, never holding both, and skips a copy older than one already
/// written.
class BandwidthTracker {
 public:
  /// Gives the current month key; tests pass their own.
  using MonthClock = std::function<std::string()>;

  /// Reads stats.json of `data_dir`; a missing, malformed or other month's file counts 0.
  /// Temporaries that interrupted writes left beside the file are removed first.
  static std::unique_ptr<BandwidthTracker> load(std::filesystem::path data_dir,
                                                std::uint64_t session_limit_mb, std::uint64_t month_limit_mb,
                                                MonthClock month_clock = current_month_key);

  /// Adds relayed bytes to both counts; writes stats.json after each 5 MiB of unsaved growth.
  void record(std::uint64_t bytes);
  /// Whether a non-zero limit has been reached.
  [[nodiscard]] bool over_limit();
  /// Restarts the session count at 0.
  void reset_session();
  /// Sets both limits from MB; 0 means none.
  void set_limits(std::uint64_t session_mb, std::uint64_t month_mb);
  /// The counts, limits and over-limit condition at one instant.
  [[nodiscard]] BandwidthState snapshot();
  /// Writes stats.json now, without a month rollover.
  void save();

  /// A tracker starting from `counters`; load() is the usual way to build one.
  BandwidthTracker(std::filesystem::path data_dir, BandwidthCounters counters, MonthClock clock);

 private:
  struct PendingWrite {
    Stats stats;
    std::uint64_t number = 0;
  };

  void rollover_locked();
  [[nodiscard]] bool over_limit_locked() const;
  [[nodiscard]] PendingWrite take_write_locked();
  void write(const PendingWrite& pending);

  std::filesystem::path data_dir_;
  MonthClock month_clock_;
  std::mutex mutex_;
  BandwidthCounters counters_;
  std::uint64_t writes_taken_ = 0;  // guarded by mutex_
  std::mutex file_mutex_;
  std::uint64_t last_written_ = 0;  // guarded by file_mutex_
};

}  // namespace tarnwick::bandwidth
