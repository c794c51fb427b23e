/*
 * Creates the signed-in user's sticky session from credentials under the core lock, hands out the
 * session handle after only a brief hold of that lock, and gives the session a new identity. A new
 * identity takes the handle first and then works under the session's own lock, which it releases
 * before the idle tunnels are closed and logged.
 */
#include "app/session_control.hpp"

#include <string>
#include <utility>

namespace tarnwick::app {
namespace {

constexpr std::string_view commands_target = "tarnwick::commands";
constexpr std::string_view new_identity_closed_text = "New Identity: closed idle tunnels for re-dial";

}  // namespace

// The view and the session are both built from credentials before it is moved into core.creds,
// since the move leaves it unspecified.
creds::Creds new_session_from_credentials(CoreState& core, creds::CredsResponse credentials) {
  creds::Creds view = creds::to_creds(credentials);
  core.session = session::make_shared_session(session::Session(
      credentials.username, credentials.password, credentials.default_country, credentials.default_geo));
  core.creds = std::move(credentials);
  return view;
}

asio::awaitable<session::SharedSession> signed_in_session(AppState& state) {
  auto core = co_await state.core_lock.lock();
  co_return state.core.session;
}

void close_idle_tunnels_logged(AppState& state, std::string_view label, std::string_view message) {
  const std::size_t closed = state.records->tunnels.close_idle_tunnels(label);
  if (closed == 0) return;
  logging::log(logging::Level::Info, commands_target, {{"closed", std::uint64_t{closed}}}, "{}", message);
}

asio::awaitable<std::optional<session::SessionState>> new_identity(AppState& state) {
  auto shared = co_await signed_in_session(state);
  if (!shared) co_return std::nullopt;
  std::string label;
  session::SessionState snapshot;
  {
    auto guard = co_await shared->lock.lock();
    shared->session.regenerate();
    label = shared->session.label();
    snapshot = shared->session.snapshot();
  }
  // This runs after the session lock is released, using the new label, so the tunnels that are
  // kept are only those of the new identity.
  close_idle_tunnels_logged(state, label, new_identity_closed_text);
  co_return snapshot;
}

}  // namespace tarnwick::app
