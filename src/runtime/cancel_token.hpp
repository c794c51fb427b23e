#pragma once
// A cancellation token: cancelled once, stays cancelled, cascades to its children.

#include <cstdint>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace tarnwick::runtime {

/// Copies of a token are the same token; dropping a copy never cancels it. A child made from a
/// cancelled token starts cancelled, and cancelling a token cancels all of its children.
class CancelToken {
 public:
  struct State;

  /// A new root token, not cancelled.
  CancelToken();

  /// A token that is cancelled with this one (and on its own).
  [[nodiscard]] CancelToken child() const;
  /// Cancels this token and every child; later calls do nothing.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  /// Completes when the token is cancelled (at once if it is). Supports per-operation
  /// cancellation, so it can be raced: then it completes with false.
  [[nodiscard]] asio::awaitable<bool> wait() const;

  /// Runs `callback` once when the token is cancelled (at once, on this thread, if it already is);
  /// the registration ends when the returned object is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) noexcept {
    return a.state_ == b.state_;
  }

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::runtime
