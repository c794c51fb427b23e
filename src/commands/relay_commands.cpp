// Relay commands: relay_start, relay_stop, relay_status.

#include "app/relay_control.hpp"
#include "commands/handlers.hpp"

namespace tarnwick::commands {

asio::awaitable<Outcome> relay_start(app::AppState& state, json::View /*args*/) {
  // The error text from `start_relay` becomes a rejection string; on success the relay's details
  // become the answer.
  auto started = co_await app::start_relay(state);
  if (!started) co_return Outcome::reject(started.error());
  co_return Outcome::answer(started->to_json());
}

asio::awaitable<Outcome> relay_stop(app::AppState& state, json::View /*args*/) {
  // Answers null in every case, because `stop_relay` reports nothing back.
  co_await app::stop_relay(state);
  co_return Outcome::null();
}

asio::awaitable<Outcome> relay_status(app::AppState& state, json::View /*args*/) {
  // The status is built while the lock is held, so it reflects one consistent core.
  auto core = co_await state.core_lock.lock();
  co_return Outcome::answer(app::relay_status_of(state.core).to_json());
}

}  // namespace tarnwick::commands
