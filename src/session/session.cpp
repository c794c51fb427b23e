/*
 * Keeps the session record: mode names, the JSON snapshot, six-digit identifiers, sticky expiry
 * and the Basic proxy credential built from them. Reading the label or a snapshot first applies
 * sticky expiry, which in sticky mode replaces the identifier and restarts the clock once the
 * sticky time has passed. upstream_authorization is the path a dial takes: it holds the session
 * lock while it reads the label and builds the credential, and releases it before returning. All
 * identifiers come from one process-wide engine behind a mutex.
 */
#include "session/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "logging/log.hpp"

namespace tarnwick::session {

namespace {

constexpr std::string_view log_target = "tarnwick::session";
constexpr std::string_view sticky_name = "sticky";
constexpr std::string_view hold_name = "hold";

using logging::Level;

std::mt19937_64 seeded_engine() {
  std::random_device source;
  // Eight draws feed the seed sequence, so the 64-bit engine is not seeded from a single 32-bit
  // value.
  std::seed_seq seed{source(), source(), source(), source(), source(), source(), source(), source()};
  return std::mt19937_64(seed);
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  // Rounds down, so 599.9 s reads as 599; callers pass no negative duration, since state_at clamps
  // at zero first.
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(d).count());
}

}  // namespace

std::string_view mode_name(SessionMode mode) noexcept {
  switch (mode) {
    case SessionMode::Sticky:
      return sticky_name;
    case SessionMode::Rotate:
      return rotate_label;
    case SessionMode::Hold:
      return hold_name;
  }
  // Reached only for a value outside the enum's three cases.
  std::abort();
}

std::optional<SessionMode> mode_from_name(std::string_view name) noexcept {
  if (name == sticky_name) return SessionMode::Sticky;
  if (name == rotate_label) return SessionMode::Rotate;
  if (name == hold_name) return SessionMode::Hold;
  return std::nullopt;
}

std::string SessionState::to_json() const {
  nlohmann::ordered_json j;
  j["mode"] = mode_name(mode);
  // Null outside sticky mode, where remaining_secs is left empty.
  j["remainingSecs"] = remaining_secs ? nlohmann::ordered_json(*remaining_secs) : nullptr;
  j["durationSecs"] = duration_secs;
  j["country"] = country;
  j["geo"] = geo;
  j["slot"] = slot;
  // Replacing a broken byte keeps the answer valid JSON instead of failing the command.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Session::Session(std::string user_name, std::string pass, std::string country_code, std::string geo_code)
    : user(std::move(user_name)),
      password(std::move(pass)),
      country(std::move(country_code)),
      geo(std::move(geo_code)),
      session_id(new_identifier()),
      started(Clock::now()) {}

void Session::sticky_expiry() { sticky_expiry_at(Clock::now()); }

void Session::sticky_expiry_at(Clock::time_point now) {
  // Strict comparison: with a sticky time of 600 s, exactly 600 s after the start already rotates.
  if (mode != SessionMode::Sticky || now - started < sticky) return;
  const std::string old = replace_identifier(now);
  logging::log(
      Level::Info, log_target,
      {{"old", std::string_view{old}}, {"new", std::string_view{session_id}}, {"geo", std::string_view{geo}}},
      "sticky session expired; rotated session id");
}

void Session::regenerate() {
  const std::string old = replace_identifier(Clock::now());
  logging::log(
      Level::Info, log_target,
      {{"old", std::string_view{old}}, {"new", std::string_view{session_id}}, {"geo", std::string_view{geo}}},
      "New Identity: regenerated session id (applies to new connections)");
}

std::string Session::label() {
  sticky_expiry();
  return current_label();
}

// The expiry and the remaining time read the clock one after the other, so a snapshot taken
// right after a restart already reads a little under the full duration.
SessionState Session::snapshot() {
  sticky_expiry();
  return state_at(Clock::now());
}

SessionState Session::snapshot_at(Clock::time_point now) {
  sticky_expiry_at(now);
  return state_at(now);
}

std::string Session::upstream_user(std::string_view label) const {
  return upstream_user_name(user, country, geo, label);
}

std::string upstream_user_name(std::string_view user, std::string_view country, std::string_view geo,
                               std::string_view label) {
  return fmt::format("{}-{}-{}-{}", user, country, geo, label);
}

std::string Session::current_label() const {
  return mode == SessionMode::Rotate ? std::string(rotate_label) : session_id;
}

SessionState Session::state_at(Clock::time_point now) const {
  SessionState state{.mode = mode,
                     .remaining_secs = std::nullopt,
                     .duration_secs = whole_seconds(sticky),
                     .country = country,
                     .geo = geo,
                     .slot = current_label()};
  if (mode == SessionMode::Sticky) {
    // Can be negative when the clock moved on after expiry was checked: 600.2 s elapsed of 600
    // gives −0.2 s, clamped to 0.
    const std::chrono::nanoseconds left = sticky - (now - started);
    state.remaining_secs = whole_seconds(std::max(left, std::chrono::nanoseconds::zero()));
  }
  return state;
}

std::string Session::replace_identifier(Clock::time_point now) {
  std::string old = std::exchange(session_id, new_identifier());
  // The new identifier gets a full sticky period from `now`.
  started = now;
  return old;
}

SharedSession make_shared_session(Session session) {
  return std::make_shared<SharedSessionRecord>(std::move(session));
}

std::string new_identifier() {
  static std::mutex mutex;
  static std::mt19937_64 engine = seeded_engine();
  // Inclusive bounds 100000 and 999999, so every identifier has six digits; the distribution is
  // local, so only the engine draw needs the lock.
  std::uniform_int_distribution<std::uint32_t> range(id_min, id_max);
  std::uint32_t id = 0;
  {
    std::lock_guard guard(mutex);
    id = range(engine);
  }
  return std::to_string(id);
}

namespace {

constexpr int base64_variant = sodium_base64_VARIANT_ORIGINAL;

/// Appends the base64 form of `bytes` to `out`.
void append_base64(std::string& out, std::string_view bytes) {
  const auto at = out.size();
  // The encoded length counts the terminating NUL that sodium writes, so space is made for it and
  // it is popped after: 5 bytes give 8 characters plus the NUL, 9 in all, then 8.
  out.resize(at + sodium_base64_encoded_len(bytes.size(), base64_variant));
  sodium_bin2base64(out.data() + at, out.size() - at, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), base64_variant);
  out.pop_back();  // the terminating NUL
}

}  // namespace

// Every dial asks for it: "user:password" is joined on the stack and encoded straight into the
// answer, which is allocated once.
std::string proxy_authorization(std::string_view user_name, std::string_view password) {
  fmt::memory_buffer credentials;
  fmt::format_to(std::back_inserter(credentials), "{}:{}", user_name, password);
  constexpr std::string_view scheme = "Basic ";
  std::string header;
  // The exact final size plus the NUL's byte, so the resize inside append_base64 stays within this
  // capacity and does not reallocate.
  header.reserve(scheme.size() + sodium_base64_encoded_len(credentials.size(), base64_variant));
  header.append(scheme);
  append_base64(header, std::string_view(credentials.data(), credentials.size()));
  return header;
}

std::string base64_encode(std::string_view bytes) {
  std::string encoded;
  append_base64(encoded, bytes);
  return encoded;
}

asio::awaitable<UpstreamAuth> upstream_authorization(SharedSession shared) {
  // Almost always free: taken without the waiting coroutine's frame.
  auto guard = shared->lock.try_lock();
  // Only when the fast path failed does this coroutine wait; the awaited guard is then moved into
  // the same guard.
  if (!guard.owns_lock()) {
    auto waited = co_await shared->lock.lock();
    guard = std::move(waited);
  }
  Session& session = shared->session;
  UpstreamAuth auth;
  // Applies sticky expiry under the lock, so the label and the user name in the credential use the
  // same identifier.
  auth.label = session.label();
  auth.proxy_authorization = proxy_authorization(session.upstream_user(auth.label), session.password);
  // Released before the caller's network work rather than at the end of the coroutine.
  guard.release();
  co_return auth;
}

}  // namespace tarnwick::session
