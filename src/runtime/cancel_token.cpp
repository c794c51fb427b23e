/*
 * Holds the shared state behind every copy of a token: a cancelled flag, callbacks keyed by ids,
 * and weak links to child states, all under one mutex. Cancelling sets the flag once, moves the
 * callbacks and children out under the lock and runs them after releasing it, so a callback may
 * itself use the token. A registration removes its callback by id when destroyed or reassigned.
 */
#include "runtime/cancel_token.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/io.hpp"

namespace tarnwick::runtime {

struct CancelToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<State>> children;

  // The swaps empty both lists, so a second cancel stops at the flag and nothing runs twice.
  void cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard g(mutex);
      if (cancelled) return;
      cancelled = true;
      run.swap(callbacks);
      kids.swap(children);
    }
    for (auto& [id, cb] : run) cb();
    // Children are held weakly, so a dropped child token is not kept alive by its parent, and an
    // expired one is skipped here.
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }

  // An id already taken out by cancel is simply not found, so this does nothing.
  void remove(std::uint64_t id) {
    std::lock_guard g(mutex);
    std::erase_if(callbacks, [id](const auto& entry) { return entry.first == id; });
  }
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
  auto kid = std::make_shared<State>();
  {
    std::lock_guard g(state_->mutex);
    if (!state_->cancelled) {
      // Drop children that are gone so that a long-lived root does not grow without bound.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(kid);
      return CancelToken(kid);
    }
  }
  // The parent is already cancelled; the new state is not yet shared with anyone, so it is set
  // without its lock.
  kid->cancelled = true;
  return CancelToken(kid);
}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::is_cancelled() const noexcept {
  std::lock_guard g(state_->mutex);
  return state_->cancelled;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock()) s->remove(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.state_.reset();
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  if (auto s = state_.lock()) s->remove(id_);
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard g(state_->mutex);
    if (!state_->cancelled) {
      // Ids only grow from 1, so a stale registration can never remove a later callback.
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return Registration(state_, id);
    }
  }
  // Already cancelled: the callback runs here, outside the lock, and no registration is kept.
  callback();
  return {};
}

asio::awaitable<bool> CancelToken::wait() const {
  auto ex = co_await asio::this_coro::executor;
  // Set to expire at the latest time point, so the wait only ends by a cancel.
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto registration = on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  if (is_cancelled()) co_return true;
  auto [ec] = co_await timer->async_wait(use_tuple);
  (void)ec;
  // False when the wait ended for another reason, such as a per-operation cancel from a race.
  co_return is_cancelled();
}

}  // namespace tarnwick::runtime
