#pragma once
// What the program keeps for its relay across runs: counters, switches and texts that every run
// reads and the commands read or change.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bandwidth/bandwidth.hpp"
#include "pac/pac_text.hpp"
#include "relay/live.hpp"
#include "relay/meter.hpp"
#include "relay/tunnels.hpp"

namespace tarnwick::relay {

/// Lean mode's switch and the bytes it spared, read and changed without a lock.
struct LeanMode {
  explicit LeanMode(bool on = false) : enabled(on) {}
  std::atomic<bool> enabled;
  std::atomic<std::uint64_t> saved_bytes{0};
};

/// The settings the records start from.
struct RecordSettings {
  std::uint64_t session_limit_mb = 0;
  std::uint64_t month_limit_mb = 0;
  bool lean_mode = false;
  std::optional<std::string> user_agent;
  bool rewrite_http = false;
};

/// The program's one set of relay records, built at set-up and shared by every relay run, so
/// counts and tunnel ids carry on from one run to the next.
struct Records {
  Records(std::unique_ptr<bandwidth::BandwidthTracker> tracker, const RecordSettings& settings)
      : bandwidth(std::move(tracker)),
        lean(settings.lean_mode),
        live(settings.user_agent, settings.rewrite_http) {}

  TrafficMeter meter;
  std::unique_ptr<bandwidth::BandwidthTracker> bandwidth;  // never null
  LeanMode lean;
  pac::PacText pac;
  TunnelRegistry tunnels;
  LiveOptions live;
};

/// The records of a program run whose month count is kept in `data_dir`'s stats.json.
std::shared_ptr<Records> make_records(const std::filesystem::path& data_dir, const RecordSettings& settings);

}  // namespace tarnwick::relay
