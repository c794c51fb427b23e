#pragma once
// One libcurl exchange run to its end: the final answer's head picked out of the interim heads
// and those of followed redirects, its body handed over as it arrives or read whole under a
// size limit, and the client's own description of a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace tarnwick::curl {

/// The head of the final answer.
struct FinalHead {
  long status = 0;
  /// The body length the head announces, if it does.
  std::optional<std::uint64_t> length;
};

/// What an exchange does with what arrives. A hook returning false ends the exchange there.
struct Hooks {
  /// Called once, with the final answer's head; unset: every head is taken.
  std::function<bool(const FinalHead&)> on_head;
  /// Each piece of the final answer's body, in order.
  std::function<bool(std::string_view piece)> on_body;
  /// Asked now and then while the exchange runs; true ends it. Unset: never.
  std::function<bool()> cancelled;
  /// Whether libcurl follows redirects; their heads are then passed over as interim ones.
  bool follow_redirects = false;
};

/// How an exchange ended.
struct Exchange {
  /// Set once the final head has arrived.
  std::optional<FinalHead> head;
  /// Whether a hook ended the exchange.
  bool stopped = false;
  /// Whether `Hooks::cancelled` ended it.
  bool cancelled = false;
  /// The client's description when the exchange failed for any other reason; empty otherwise.
  std::string failure;
};

/// Runs `handle`, prepared by the caller (address, proxy, trust, time limits), to its end. Sets
/// the handle's head, body and progress callbacks, its error buffer and redirect following.
Exchange perform(CURL* handle, const Hooks& hooks);

/// A final answer read whole.
struct Answer {
  /// The final answer's status; none when no final head arrived.
  std::optional<long> status;
  /// The body; empty unless the status was wanted and the exchange ended well.
  std::string body;
  /// Why the exchange failed after the head, or why the body was not taken; empty otherwise.
  std::string failure;
};

/// Runs `handle` and keeps the final answer's body, which may be at most `body_limit` bytes: a
/// longer one is cut off and `failure` says so. When `wanted` says no to the status, the
/// exchange ends at the head and no body is read.
Answer read_answer(CURL* handle, std::size_t body_limit, const std::function<bool(long status)>& wanted = {});

}  // namespace tarnwick::curl
