#pragma once
// One upstream identity: mode, six-digit identifier, sticky expiry and the upstream credentials.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace tarnwick::session {

/// How the identifier is used upstream.
enum class SessionMode : std::uint8_t { Sticky, Rotate, Hold };

/// "sticky", "rotate" or "hold".
std::string_view mode_name(SessionMode mode) noexcept;
/// The mode of a name (exact, case-sensitive), or none for any other text.
std::optional<SessionMode> mode_from_name(std::string_view name) noexcept;

/// The sticky duration of every new session.
inline constexpr std::chrono::seconds initial_sticky{600};
/// The smallest identifier: six digits, never a leading 0.
inline constexpr std::uint32_t id_min = 100000;
/// The largest identifier.
inline constexpr std::uint32_t id_max = 999999;
/// The label sent upstream in rotate mode, asking for a new exit on every connection.
inline constexpr std::string_view rotate_label = "rotate";

/// The answer of the session commands.
struct SessionState {
  SessionMode mode = SessionMode::Sticky;
  /// Sticky mode only: whole seconds left before the identifier changes.
  std::optional<std::uint64_t> remaining_secs;
  std::uint64_t duration_secs = 0;
  std::string country;
  std::string geo;
  std::string slot;

  /// Compact JSON, keys in the order mode, remainingSecs, durationSecs, country, geo, slot.
  [[nodiscard]] std::string to_json() const;
};

/// The session record. Every member function but the constructor expects the caller to hold
/// `lock` (the session lock) of the `SharedSession` that owns it.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  /// A fresh sticky session of 600 s with a new identifier, its clock starting now.
  Session(std::string user, std::string password, std::string country, std::string geo);

  std::string user;
  std::string password;
  std::string country;
  std::string geo;
  std::string session_id;
  std::chrono::nanoseconds sticky = initial_sticky;
  Clock::time_point started;
  SessionMode mode = SessionMode::Sticky;

  /// Sticky mode only: a new identifier once `sticky` has elapsed since `started` (elapsed ≥ sticky).
  void sticky_expiry();
  /// Same, measured at `now` (for tests of the boundary).
  void sticky_expiry_at(Clock::time_point now);
  /// A new identifier and a fresh clock, in every mode.
  void regenerate();
  /// "rotate" in rotate mode, else the identifier; applies sticky expiry first.
  std::string label();
  /// The state after sticky expiry.
  SessionState snapshot();
  /// Same, measured at `now` (for tests of the rounding).
  SessionState snapshot_at(Clock::time_point now);
  /// The upstream user name for `label`: user-country-geo-label.
  [[nodiscard]] std::string upstream_user(std::string_view label) const;

 private:
  [[nodiscard]] std::string current_label() const;
  [[nodiscard]] SessionState state_at(Clock::time_point now) const;
  std::string replace_identifier(Clock::time_point now);
};

/// A session behind its own asynchronous lock, shared by the core state, relay runs and commands.
struct SharedSessionRecord {
  explicit SharedSessionRecord(Session s) : session(std::move(s)) {}
  runtime::AsyncMutex lock;
  Session session;
};
/// The reference-counted handle: a relay run or a command keeps the session alive while it works.
using SharedSession = std::shared_ptr<SharedSessionRecord>;

/// Puts a new session behind a new session lock.
SharedSession make_shared_session(Session session);

/// A new six-digit identifier from the program's generator (seeded from the system source).
std::string new_identifier();

/// The upstream user name user-country-geo-label, nothing escaped; also built by the exit checks
/// for identifiers of their own.
std::string upstream_user_name(std::string_view user, std::string_view country, std::string_view geo,
                               std::string_view label);

/// "Basic " + base64(user_name ":" password).
std::string proxy_authorization(std::string_view user_name, std::string_view password);

/// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

/// What a dial sends upstream, and the label it was authorised under.
struct UpstreamAuth {
  std::string proxy_authorization;
  std::string label;
};

/// Takes the session lock, applies sticky expiry, builds the header value and copies the label,
/// then releases the lock: the caller does its network work without it.
asio::awaitable<UpstreamAuth> upstream_authorization(SharedSession session);

}  // namespace tarnwick::session
