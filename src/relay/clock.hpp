#pragma once
// The relay's activity clock.

#include <chrono>
#include <cstdint>

namespace tarnwick::relay {

/// Milliseconds since the first call, on the monotonic clock: small enough to be stored in an
/// atomic by every read and write of a tunnel.
inline std::uint64_t now_ms() noexcept {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point start = Clock::now();
  const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<std::uint64_t>(elapsed.count());
}

}  // namespace tarnwick::relay
