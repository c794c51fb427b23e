// Exit-check commands: relay_exit_info, leak_check.

#include <cstdint>
#include <optional>
#include <variant>

#include "commands/handlers.hpp"
#include "exitcheck/leak.hpp"
#include "exitcheck/lookup.hpp"
#include "platform/local_time.hpp"

namespace tarnwick::commands {
namespace {

constexpr std::string_view relay_not_running_text = "Relay isn't running.";
constexpr std::string_view leak_check_needs_relay_text = "Start the relay before running the leak check.";

// The core lock is held only to copy the port: a lookup may wait 20 s, and the status polls
// must be answered meanwhile.
asio::awaitable<std::optional<std::uint16_t>> running_relay_port(app::AppState& state) {
  auto core = co_await state.core_lock.lock();
  if (!state.core.relay) co_return std::nullopt;
  co_return state.core.relay->port;
}

}  // namespace

asio::awaitable<Outcome> relay_exit_info(app::AppState& state, json::View /*args*/) {
  const auto port = co_await running_relay_port(state);
  if (!port) co_return Outcome::reject(relay_not_running_text);
  const auto lookup = co_await exitcheck::lookup_through_relay(*state.blocking, *port);
  if (const auto* error = std::get_if<exitcheck::LookupError>(&lookup))
    co_return Outcome::reject(error->text);
  co_return Outcome::answer(exitcheck::exit_info(std::get<exitcheck::IpApi>(lookup)).to_json());
}

// Once the relay is known to run, a failed lookup is one of the rows, not a rejection.
asio::awaitable<Outcome> leak_check(app::AppState& state, json::View /*args*/) {
  const auto port = co_await running_relay_port(state);
  if (!port) co_return Outcome::reject(leak_check_needs_relay_text);
  const auto lookup = co_await exitcheck::lookup_through_relay(*state.blocking, *port);
  co_return Outcome::answer(exitcheck::to_json(exitcheck::leak_rows(lookup, platform::utc_offset_now())));
}

}  // namespace tarnwick::commands
