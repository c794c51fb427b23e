#pragma once
// The once-per-run check that two session identifiers really leave through two exits. It only
// logs: nothing of the settings, the session or the relay changes.

#include <asio/awaitable.hpp>

#include "creds/creds.hpp"
#include "exitcheck/lookup.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::exitcheck {

/// Asked first.
inline constexpr std::string_view first_probe_session = "900009";
/// Asked second, once the first has answered or failed.
inline constexpr std::string_view second_probe_session = "100001";

/// Asks the upstream in `creds` for the two probe identifiers, one after the other, and logs
/// the outcome; holds no lock and does not use the relay.
asio::awaitable<void> run_self_check(runtime::BlockingPool& pool, creds::CredsResponse creds,
                                     GeoService service = upstream_lookup_service());

/// Spawns `run_self_check` as a task of its own and returns at once; nobody needs to wait for
/// the handle. `pool` must outlive the task.
runtime::JoinHandle start_self_check(const runtime::Executor& executor, runtime::BlockingPool& pool,
                                     creds::CredsResponse creds,
                                     GeoService service = upstream_lookup_service());

}  // namespace tarnwick::exitcheck
