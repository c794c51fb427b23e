#pragma once
// The session of the signed-in user: its creation at sign-in, the signed-in guard of the
// session commands, and a new identity (shared by the command and the tray).

#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"

namespace tarnwick::app {

/// The refusal of the session commands while nobody is signed in.
inline constexpr std::string_view sign_in_before_session_text = "Sign in before adjusting the session.";

/// Installs `credentials` and a fresh sticky session made from them, replacing both; gives the
/// front end's view. The caller holds the core lock.
creds::Creds new_session_from_credentials(CoreState& core, creds::CredsResponse credentials);

/// The current session handle, taken under a short hold of the core lock; null when nobody is
/// signed in. The caller then works on the session without the core lock.
asio::awaitable<session::SharedSession> signed_in_session(AppState& state);

/// Closes the idle tunnels of labels other than `label`, logging `message` with the count when
/// any were closed.
void close_idle_tunnels_logged(AppState& state, std::string_view label, std::string_view message);

/// A new identifier for the signed-in session, with the idle tunnels of the old one closed;
/// none when nobody is signed in.
asio::awaitable<std::optional<session::SessionState>> new_identity(AppState& state);

}  // namespace tarnwick::app
