#pragma once
// The one application record, built at set-up and alive until the process ends.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "creds/creds.hpp"
#include "logging/log.hpp"
#include "platform/data_protection.hpp"
#include "relay/records.hpp"
#include "relay/relay.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "settings/config.hpp"

namespace tarnwick::app {

/// What the core lock guards: settings, the signed-in credentials, the session and the relay.
/// `creds` and `session` are set and cleared together; `relay` is present while a run is on.
struct CoreState {
  settings::AppConfig config;
  std::optional<creds::CredsResponse> creds;
  session::SharedSession session;  // null when nobody is signed in
  std::optional<relay::RelayHandle> relay;
};

/// The application record. Paths, the credential source and the handles never change after
/// set-up; atomics need no lock; `core` is touched only while `core_lock` is held.
struct AppState {
  logging::WriterHandle log_guard;
  std::filesystem::path data_dir;
  std::filesystem::path logs_dir;

  /// The runtime every command and relay task runs on.
  runtime::Executor executor;
  /// The shell's executors in turn, for the relay's connections.
  runtime::ExecutorSource workers;
  /// Blocking calls (HTTP requests) run here; declared before the source that uses it.
  std::unique_ptr<runtime::BlockingPool> blocking;
  std::unique_ptr<creds::CredSource> cred_source;
  /// Protects the remembered password in config.json.
  std::unique_ptr<platform::DataProtection> protection;

  /// The relay's records, handed to every relay start.
  std::shared_ptr<relay::Records> records;
  std::shared_ptr<std::atomic<bool>> clear_on_exit;

  runtime::AsyncMutex core_lock;
  CoreState core;

  std::mutex last_port_mutex;
  std::optional<std::uint16_t> last_port;

  std::atomic<bool> self_check_started{false};

  /// The tasks of every run recorded and not yet seen to have ended, a stopped one included, so
  /// that the exit can wait for the tunnels of a run stopped just before it. Ended runs are
  /// dropped as each new one is kept, so the list holds little more than the runs still closing.
  std::mutex runs_mutex;
  std::vector<runtime::JoinHandle> runs;

  /// One relay start or stop at a time (commands, tray and sign-out alike), so that no second
  /// relay ever runs and none outlives a stop. Always taken before `core_lock`, never after it,
  /// so the two can never wait for each other.
  runtime::AsyncMutex relay_switch;
};

}  // namespace tarnwick::app
