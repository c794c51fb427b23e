#pragma once
// A FIFO mutex for coroutines: waiting yields to the runtime instead of blocking a thread.

#include <deque>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/unique_function.hpp"

namespace tarnwick::runtime {

/// Waiters are served strictly in the order they asked; unlock hands the lock to the first of
/// them directly, so nobody can overtake a waiter. Safe to use from any thread.
class AsyncMutex {
  // Completes once the lock is ours; defined first so that lock() can deduce its type.
  template <typename Token>
  auto async_acquire(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock g(m_);
          if (!locked_) {
            locked_ = true;
            g.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          waiters_.emplace_back([h = std::move(handler), w = std::move(work)]() mutable {
            auto ex = w.get_executor();
            asio::post(ex, std::move(h));
            w.reset();
          });
        },
        token);
  }

 public:
  /// Holds the lock; unlocks on destruction.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    /// Unlocks early.
    void release() noexcept {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const noexcept { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Waits for the lock. The wait cannot be cancelled: holders keep it for a few steps only.
  /// A free lock is taken at once, without a turn through the scheduler; that overtakes nobody,
  /// since the lock is free only while nobody waits (unlock hands it to the first waiter).
  asio::awaitable<Guard> lock() {
    Guard guard = try_lock();
    if (!guard.owns_lock()) {
      co_await async_acquire(asio::use_awaitable);
      guard = Guard(this);
    }
    co_return guard;
  }

  /// How many tasks wait for the lock now.
  [[nodiscard]] std::size_t waiting() {
    std::lock_guard g(m_);
    return waiters_.size();
  }

  /// Takes the lock when it is free and nobody waits.
  Guard try_lock() {
    std::lock_guard g(m_);
    if (locked_) return {};
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() noexcept {
    UniqueFunction next;
    {
      std::lock_guard g(m_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes straight to the first waiter
  }

  std::mutex m_;
  bool locked_ = false;
  std::deque<UniqueFunction> waiters_;
};

}  // namespace tarnwick::runtime
