#pragma once
// The open CONNECT tunnels, so that idle tunnels of an earlier identity can be closed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "relay/clock.hpp"
#include "runtime/cancel_token.hpp"

namespace tarnwick::relay {

/// A tunnel whose label differs from the current one is closed after this much quiet.
inline constexpr std::uint64_t idle_threshold_ms = 400;

/// One open CONNECT tunnel: the label it was authorised under, its own token and the time of its
/// last read or write in `now_ms` milliseconds (stored by the tunnel without the lock).
struct TunnelEntry {
  std::string label;
  runtime::CancelToken cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity;
};

/// Every open tunnel of the program run, outliving relay runs so that ids are never reused.
class TunnelRegistry {
 public:
  /// Adds an open tunnel; returns its id, unique for the life of the program.
  std::uint64_t register_tunnel(std::string label, runtime::CancelToken cancel,
                                std::shared_ptr<std::atomic<std::uint64_t>> last_activity);
  /// Removes the entry of `id` if present.
  void unregister(std::uint64_t id);
  /// Cancels every not yet cancelled tunnel of another label idle for 400 ms or more; returns how
  /// many. Tokens are cancelled under the registry lock, so a cancel callback must not call back
  /// into the registry (the tunnel unregisters from its own task).
  std::size_t close_idle_tunnels(std::string_view current_label);
  /// Same, with the clock read given (for tests).
  std::size_t close_idle_tunnels_at(std::string_view current_label, std::uint64_t now);
  /// Number of entries (tests and the benchmark).
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, TunnelEntry> entries_;
  std::atomic<std::uint64_t> next_id_{0};
};

}  // namespace tarnwick::relay
