#pragma once
// The relay's life: bind on 127.0.0.1, accept loop, idle-tunnel closer, stop.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "relay/records.hpp"
#include "result/result.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"

namespace tarnwick::relay {

inline constexpr int ephemeral_attempts = 5;
inline constexpr std::chrono::milliseconds bind_retry_pause{50};
inline constexpr std::chrono::milliseconds accept_error_pause{50};
inline constexpr std::chrono::milliseconds idle_closer_period{400};

/// Where a run forwards to: the upstream proxy and the session whose identity it presents.
struct Upstream {
  std::string host;
  std::uint16_t port = 0;
  session::SharedSession session;
};

/// What every task of one relay run shares. Built by `start` and never changed after; it goes
/// when the last task of the run (the accept loop, the idle-tunnel closer or a connection) ends.
struct RelayShared {
  Upstream upstream;
  std::shared_ptr<Records> records;
  /// Where accepted connections run, dealt in turn; empty: on the accept loop's executor.
  runtime::ExecutorSource workers;
};

/// A running relay.
struct RelayHandle {
  runtime::CancelToken cancel;
  runtime::JoinHandle accept_task;
  std::uint16_t port = 0;
  /// Finishes once every task of the run has ended, when the last of them lets go of the run's
  /// `RelayShared`; a tunnel's task records the tunnel's bytes before it does.
  runtime::JoinHandle run_tasks;
};

/// Result of a start: the handle, or the error of the failed bind.
using StartResult = result::Result<RelayHandle, std::error_code>;

/// Binds 127.0.0.1 at `previous_port` when given and free, else at a port the system picks
/// (five attempts 50 ms apart), then spawns the accept loop and the idle-tunnel closer.
asio::awaitable<StartResult> start(std::shared_ptr<Records> records, Upstream upstream,
                                   runtime::ExecutorSource workers,
                                   std::optional<std::uint16_t> previous_port);

/// Cancels the run and waits for the accept loop only (the listener is closed when this returns);
/// the connections and the closer end as they next see the cancellation (`run_tasks`).
asio::awaitable<void> stop(RelayHandle handle);

}  // namespace tarnwick::relay
