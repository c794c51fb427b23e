#pragma once
// The relay's life: bind on 127.0.0.1, accept loop, idle-tunnel closer, stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "bandwidth/bandwidth.hpp"
#include "pac/pac_text.hpp"
#include "relay/copy.hpp"
#include "relay/live.hpp"
#include "relay/meter.hpp"
#include "relay/tunnels.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"

namespace tarnwick::relay {

inline constexpr int ephemeral_attempts = 5;
inline constexpr std::chrono::milliseconds bind_retry_pause{50};
inline constexpr std::chrono::milliseconds accept_error_pause{50};
inline constexpr std::chrono::milliseconds idle_closer_period{400};

/// What every task of one relay run shares. Built once per start and never changed after.
struct RelayShared {
  std::string upstream_host;
  session::SharedSession session;
  std::shared_ptr<TrafficMeter> meter;
  std::shared_ptr<bandwidth::BandwidthTracker> bandwidth;
  std::shared_ptr<std::atomic<bool>> lean_enabled;
  std::shared_ptr<std::atomic<std::uint64_t>> lean_saved_bytes;
  std::shared_ptr<pac::PacText> pac;
  std::shared_ptr<TunnelRegistry> tunnels;
  std::shared_ptr<LiveOptions> live;
  std::uint16_t upstream_port = 0;
  /// Where accepted connections run, dealt in turn; empty: on the accept loop's executor.
  runtime::ExecutorSource workers;
};

/// A running relay.
struct RelayHandle {
  runtime::CancelToken cancel;
  runtime::JoinHandle accept_task;
  std::uint16_t port = 0;
};

/// Result of a start: the handle, or the error of the failed bind.
struct StartResult {
  std::optional<RelayHandle> handle;
  std::error_code error;
};

/// Binds 127.0.0.1 at `previous_port` when given and free, else at a port the system picks
/// (five attempts 50 ms apart), then spawns the accept loop and the idle-tunnel closer.
asio::awaitable<StartResult> start(std::shared_ptr<const RelayShared> shared,
                                   std::optional<std::uint16_t> previous_port);

/// Cancels the run and waits for the accept loop only (the listener is closed when this returns).
asio::awaitable<void> stop(RelayHandle handle);

}  // namespace tarnwick::relay
