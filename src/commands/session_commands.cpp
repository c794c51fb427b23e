// Session commands: session_state, session_set_mode, session_set_duration,
// session_new_identity, session_set_geo.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "app/session_control.hpp"
#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tarnwick::commands {
namespace {

// Sticky durations are clamped into 1..30 minutes: a request for 0 becomes 1 and a request for 45
// becomes 30.
constexpr std::uint32_t min_sticky_minutes = 1;
constexpr std::uint32_t max_sticky_minutes = 30;
// The `{}` receives the mode name exactly as the caller sent it.
constexpr std::string_view unknown_mode_template = "unknown session mode: {}";
constexpr std::string_view geo_required_text = "Country and geo must both be set.";
// Log text passed to close_idle_tunnels_logged after a geo change.
constexpr std::string_view geo_change_closed_text = "Geo change: closed idle tunnels for re-dial";

// Shared rejection for every handler here when app::signed_in_session yields no session.
Outcome signed_out() { return Outcome::reject(app::sign_in_before_session_text); }

// Every successful session command answers with the session's snapshot as JSON.
Outcome answer(const session::SessionState& snapshot) { return Outcome::answer(snapshot.to_json()); }

// Unicode white space off both ends; only ASCII letters lower-cased.
std::string normalize_location(std::string_view text) { return text::ascii_lower(text::trim_unicode(text)); }

// std::clamp needs both bounds of the argument's type, hence the uint32 constants; the clamped
// minutes convert to seconds, so 10 becomes 600 s.
std::chrono::seconds sticky_duration(std::uint32_t minutes) {
  return std::chrono::minutes(std::clamp(minutes, min_sticky_minutes, max_sticky_minutes));
}

}  // namespace

// The snapshot is taken under the session's lock so that all its fields come from one moment.
asio::awaitable<Outcome> session_state(app::AppState& state, json::View /*args*/) {
  auto shared = co_await app::signed_in_session(state);
  if (!shared) co_return signed_out();
  auto guard = co_await shared->lock.lock();
  co_return answer(shared->session.snapshot());
}

// The mode name is parsed before the session is fetched, so an unknown name is rejected even when
// no one is signed in.
asio::awaitable<Outcome> session_set_mode(app::AppState& state, json::View args) {
  ArgReader in("session_set_mode", args);
  const auto name = in.get<std::string>("mode");
  if (!in.ok()) co_return in.rejection();
  const auto mode = session::mode_from_name(name);
  if (!mode) co_return Outcome::reject(fmt::format(unknown_mode_template, name));

  auto shared = co_await app::signed_in_session(state);
  if (!shared) co_return signed_out();
  auto guard = co_await shared->lock.lock();
  // The new mode also resets `started` to now, under the same lock hold.
  shared->session.mode = *mode;
  shared->session.started = session::Session::Clock::now();
  co_return answer(shared->session.snapshot());
}

asio::awaitable<Outcome> session_set_duration(app::AppState& state, json::View args) {
  ArgReader in("session_set_duration", args);
  // ArgReader records a missing or mistyped value, and in.ok() reports it.
  const auto minutes = in.get<std::uint32_t>("minutes");
  if (!in.ok()) co_return in.rejection();

  auto shared = co_await app::signed_in_session(state);
  if (!shared) co_return signed_out();
  auto guard = co_await shared->lock.lock();
  // Resetting `started` together with the duration lets the new length count from now.
  shared->session.sticky = sticky_duration(minutes);
  shared->session.started = session::Session::Clock::now();
  co_return answer(shared->session.snapshot());
}

asio::awaitable<Outcome> session_new_identity(app::AppState& state, json::View /*args*/) {
  // app::new_identity does its own locking and returns nothing when no one is signed in.
  auto snapshot = co_await app::new_identity(state);
  if (!snapshot) co_return signed_out();
  co_return answer(*snapshot);
}

asio::awaitable<Outcome> session_set_geo(app::AppState& state, json::View args) {
  ArgReader in("session_set_geo", args);
  // Both fields are read and normalized before the single in.ok() check; whitespace-only input
  // normalizes to "" and is rejected below.
  const std::string country = normalize_location(in.get<std::string>("country"));
  const std::string geo = normalize_location(in.get<std::string>("geo"));
  if (!in.ok()) co_return in.rejection();
  if (country.empty() || geo.empty()) co_return Outcome::reject(geo_required_text);

  auto shared = co_await app::signed_in_session(state);
  if (!shared) co_return signed_out();
  std::string label;
  session::SessionState snapshot;
  {
    // The lock is scoped so that it is released before idle tunnels are closed; label and snapshot
    // are copied out while it is held.
    auto guard = co_await shared->lock.lock();
    shared->session.country = country;
    shared->session.geo = geo;
    // Regeneration follows the country and geo change, so the label read next reflects them.
    shared->session.regenerate();
    label = shared->session.label();
    snapshot = shared->session.snapshot();
  }
  // Idle tunnels for the new label are closed, with the log text above.
  app::close_idle_tunnels_logged(state, label, geo_change_closed_text);
  co_return answer(snapshot);
}

}  // namespace tarnwick::commands
