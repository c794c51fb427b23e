#include "app/relay_control.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/detail/relay_start.hpp"
#include "app/self_check_hook.hpp"
#include "json/write.hpp"
#include "pac/pac.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick::app {
namespace {

constexpr std::string_view start_failed_text = "Couldn't start the relay: {}";
constexpr std::string_view address_template = "http://127.0.0.1:{}";

/// What a start takes out of the core state under the lock.
struct SignedIn {
  creds::CredsResponse creds;
  session::SharedSession session;
};

std::optional<std::uint16_t> read_last_port(AppState& state) {
  std::lock_guard lock(state.last_port_mutex);
  return state.last_port;
}

void write_last_port(AppState& state, std::uint16_t port) {
  std::lock_guard lock(state.last_port_mutex);
  state.last_port = port;
}

// A failed write leaves the port set in memory; the next settings save carries it.
asio::awaitable<void> remember_port(AppState& state, std::uint16_t port) {
  auto core = co_await state.core_lock.lock();
  if (state.core.config.relay_port == port) co_return;
  state.core.config.relay_port = port;
  (void)save_config(state);
}

pac::RuleSnapshot rules_of(const CoreState& core) {
  return pac::RuleSnapshot{core.config.rules, core.config.pac_default};
}

asio::awaitable<pac::RuleSnapshot> rebuild_pac(AppState& state, std::uint16_t port) {
  co_return co_await pac::rebuild_pac_text(state.records->pac, port,
                                           [&state]() -> asio::awaitable<pac::RuleSnapshot> {
                                             auto core = co_await state.core_lock.lock();
                                             co_return rules_of(state.core);
                                           });
}

// Kept from the recording on, so that a run is covered however it comes to be stopped (the
// relay commands, the tray, sign-out) or if it never is.
void keep_run(AppState& state, runtime::JoinHandle run_tasks) {
  std::lock_guard lock(state.runs_mutex);
  std::erase_if(state.runs, [](const runtime::JoinHandle& run) { return run.finished(); });
  state.runs.push_back(std::move(run_tasks));
}

}  // namespace

namespace detail {

// Under the switch: the relay in `core` cannot change until this start has stored its own.
asio::awaitable<std::variant<StartOutcome, BoundRelay>> bind_relay(AppState& state) {
  SignedIn user;
  {
    auto core = co_await state.core_lock.lock();
    if (state.core.relay) co_return relay_status_of(state.core);
    if (!state.core.creds) co_return std::string(sign_in_before_relay_text);
    if (!state.core.session) std::abort();  // credentials without a session: a broken invariant
    user = {*state.core.creds, state.core.session};
  }
  state.records->bandwidth->reset_session();
  // Built before the co_await: g++ 12 mishandles non-trivial temporaries inside one.
  relay::Upstream upstream{user.creds.host, user.creds.port, user.session};
  auto starting = relay::start(state.records, std::move(upstream), state.workers, read_last_port(state));
  auto started = co_await std::move(starting);
  if (!started) co_return fmt::format(start_failed_text, started.error().message());
  const std::uint16_t port = started->port;
  write_last_port(state, port);
  pac::RuleSnapshot rules = co_await rebuild_pac(state, port);
  co_await remember_port(state, port);
  if (!state.self_check_started.exchange(true)) start_session_self_check(state, std::move(user.creds));
  co_return BoundRelay{std::move(started).value(), PacInputs{port, std::move(rules)}};
}

// A rule change that landed after the build above found no relay and built nothing; from the
// recording on, every change sees the relay and rebuilds for itself.
asio::awaitable<RelayStatus> record_relay(AppState& state, BoundRelay bound) {
  RelayStatus status;
  keep_run(state, bound.handle.run_tasks);
  {
    auto core = co_await state.core_lock.lock();
    state.core.relay = std::move(bound.handle);
    status = relay_status_of(state.core);
  }
  co_await settle_pac(state, std::move(bound.built));
  co_return status;
}

}  // namespace detail

std::string RelayStatus::to_json() const {
  nlohmann::ordered_json out;
  out["running"] = port.has_value();
  out["port"] = port ? nlohmann::ordered_json(*port) : nullptr;
  out["address"] = port ? nlohmann::ordered_json(fmt::format(address_template, *port)) : nullptr;
  return json::compact(out);
}

RelayStatus relay_status_of(const CoreState& core) {
  if (!core.relay) return {};
  return {core.relay->port};
}

asio::awaitable<StartOutcome> start_relay(AppState& state) { co_return co_await detail::start_relay(state); }

asio::awaitable<void> stop_relay(AppState& state) {
  {
    auto one_at_a_time = co_await state.relay_switch.lock();
    std::optional<relay::RelayHandle> handle;
    {
      auto core = co_await state.core_lock.lock();
      handle = std::exchange(state.core.relay, std::nullopt);
    }
    if (handle) co_await relay::stop(std::move(*handle));
  }
  state.records->bandwidth->save();
}

asio::awaitable<void> join_runs(AppState& state) {
  std::vector<runtime::JoinHandle> runs;
  {
    std::lock_guard lock(state.runs_mutex);
    runs = state.runs;
  }
  for (const runtime::JoinHandle& run : runs) co_await run.join();
}

asio::awaitable<PacInputs> pac_inputs(AppState& state) {
  auto core = co_await state.core_lock.lock();
  if (!state.core.relay) co_return PacInputs{};
  co_return PacInputs{state.core.relay->port, rules_of(state.core)};
}

asio::awaitable<void> settle_pac(AppState& state, PacInputs built) {
  PacInputs now = co_await pac_inputs(state);
  while (now.port && now != built) {
    state.records->pac.set(pac::build_script(now.rules.rules, now.rules.default_target, *now.port));
    built = std::move(now);
    now = co_await pac_inputs(state);
  }
}

std::error_code save_config(const AppState& state) {
  return settings::save_settings(state.core.config, state.data_dir, *state.protection);
}

}  // namespace tarnwick::app
