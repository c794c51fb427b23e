#pragma once
// Bytes per relay run and per local calendar month, the two limits, and stats.json.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::bandwidth {

inline constexpr std::uint64_t mb = 1048576;
inline constexpr std::uint64_t limit_ceiling_mb = std::uint64_t{1} << 44;
inline constexpr std::uint64_t save_step = 5242880;
inline constexpr std::string_view stats_file_name = "stats.json";

/// The local calendar month, "%Y-%m".
std::string current_month_key();

/// MB × 1,048,576, or the largest 64-bit value from 2^44 MB on.
std::uint64_t limit_bytes(std::uint64_t megabytes) noexcept;

struct Stats {
  std::string month_key;
  std::uint64_t month_bytes = 0;
  /// {"month_key":"…","month_bytes":N}
  [[nodiscard]] std::string to_json() const;
  /// Object with both keys (any order, each once, others skipped) or the two-value array.
  static std::optional<Stats> parse(std::string_view text);
};

struct BandwidthCounters {
  std::string month_key;
  std::uint64_t session_bytes = 0;
  std::uint64_t month_bytes = 0;
  std::uint64_t session_limit = 0;
  std::uint64_t month_limit = 0;
  std::uint64_t saved_month_bytes = 0;
};

struct BandwidthState {
  std::uint64_t session_bytes = 0;
  std::uint64_t session_limit = 0;
  std::uint64_t month_bytes = 0;
  std::uint64_t month_limit = 0;
  bool over_limit = false;
  /// {"sessionBytes":..,"sessionLimit":..,"monthBytes":..,"monthLimit":..,"overLimit":..}
  [[nodiscard]] std::string to_json() const;
};

class BandwidthTracker {
 public:
  using MonthClock = std::function<std::string()>;

  /// Reads stats.json of `data_dir`; `month_clock` gives the current month key (tests pass their own).
  static std::unique_ptr<BandwidthTracker> load(std::filesystem::path data_dir,
                                                std::uint64_t session_limit_mb,
                                                std::uint64_t month_limit_mb,
                                                MonthClock month_clock = current_month_key);

  void record(std::uint64_t bytes);
  [[nodiscard]] bool over_limit();
  void reset_session();
  void set_limits(std::uint64_t session_mb, std::uint64_t month_mb);
  [[nodiscard]] BandwidthState snapshot();
  /// Writes stats.json now, without a month rollover.
  void save();

  BandwidthTracker(std::filesystem::path data_dir, BandwidthCounters counters, MonthClock clock);

 private:
  void rollover_locked();
  void write_locked();

  std::filesystem::path data_dir_;
  MonthClock month_clock_;
  std::mutex mutex_;
  BandwidthCounters counters_;
};

}  // namespace tarnwick::bandwidth
