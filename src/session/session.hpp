#pragma once
// One upstream identity: mode, six-digit identifier, sticky expiry and the upstream credentials.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"

namespace tarnwick::session {

/// How the identifier is used upstream.
enum class SessionMode : std::uint8_t { Sticky, Rotate, Hold };

/// "sticky", "rotate" or "hold".
std::string_view mode_name(SessionMode mode) noexcept;
/// The mode of a name, or none for any other text.
std::optional<SessionMode> mode_from_name(std::string_view name) noexcept;

inline constexpr std::chrono::seconds initial_sticky{600};
inline constexpr std::uint32_t id_min = 100000;
inline constexpr std::uint32_t id_max = 999999;
inline constexpr std::string_view rotate_label = "rotate";

/// The answer of the session commands.
struct SessionState {
  SessionMode mode = SessionMode::Sticky;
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
  SessionState snapshot_at(Clock::time_point now);
  /// The upstream user name for `label`: user-country-geo-label.
  [[nodiscard]] std::string upstream_user(std::string_view label) const;
};

/// A session behind its own asynchronous lock, shared by the core state, relay runs and commands.
struct SharedSessionRecord {
  explicit SharedSessionRecord(Session s) : session(std::move(s)) {}
  runtime::AsyncMutex lock;
  Session session;
};
using SharedSession = std::shared_ptr<SharedSessionRecord>;

SharedSession make_shared_session(Session session);

/// A new six-digit identifier from the program's generator (seeded from the system source).
std::string new_identifier();

/// "Basic " + base64(user_name ":" password).
std::string proxy_authorization(std::string_view user_name, std::string_view password);

/// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

/// What a dial sends upstream, and the label it was authorised under.
struct UpstreamAuth {
  std::string proxy_authorization;
  std::string label;
};

/// Takes the session lock, applies sticky expiry, builds the header value and copies the label.
asio::awaitable<UpstreamAuth> upstream_authorization(SharedSession session);

}  // namespace tarnwick::session
