#pragma once
// One HTTPS GET whose answer is handed over as it arrives, blocking; run it off the event loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::shell::updater::detail {

/// What to fetch and how.
struct FetchRequest {
  /// An https address; redirects are followed, to https addresses only.
  std::string url;
  /// The PEM root certificates the server's certificate must chain to; nothing else is trusted.
  std::string_view root_certificates;
  std::string user_agent;
  /// The whole exchange's limit; zero for none (a download then ends only when it stalls).
  std::chrono::milliseconds time_limit{0};
  /// How long the exchange may move less than a byte a second before it is given up; zero for
  /// no such limit.
  std::chrono::seconds stall_limit{0};
  /// Set from another thread to end the exchange early.
  const std::atomic<bool>* cancelled = nullptr;
  /// The final answer's status and announced length; returning false ends the exchange.
  std::function<bool(long status, std::optional<std::uint64_t> length)> on_head;
  /// Each piece of the final answer's body, in order; returning false ends the exchange.
  std::function<bool(std::string_view piece)> on_body;
};

/// How the exchange ended.
struct FetchOutcome {
  /// Whether a final answer's head arrived.
  bool answered = false;
  /// Whether a callback ended the exchange.
  bool stopped = false;
  /// Whether it ended because `cancelled` was set.
  bool cancelled = false;
  /// The client's description when the exchange failed for any other reason; empty otherwise.
  std::string failure;
};

/// Runs the GET to its end. Proxies from the environment are never used.
FetchOutcome fetch(const FetchRequest& request);

}  // namespace tarnwick::shell::updater::detail
