#pragma once
// The program's one asynchronous runtime and the helpers every task is started with.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/cancel_token.hpp"

namespace tarnwick::runtime {

using Executor = asio::any_io_executor;

/// Hands out executors in turn, so that connections spread over the workers.
using ExecutorSource = std::function<Executor()>;

/// A fixed set of worker threads, each running an io_context of its own. A task lives on one
/// worker for its whole life, so its operations never overlap and never wake another thread;
/// tasks on different workers run in parallel. Runs until `shutdown` or destruction.
class Runtime {
 public:
  /// `threads` 0 means one per processor this process may run on (its affinity set, not the
  /// machine's count: pinned to a few processors, more workers only take turns on them).
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// The executor of the next worker, in turn.
  [[nodiscard]] Executor executor() noexcept;
  /// `executor` as a callable, for code that deals out work without knowing the runtime.
  [[nodiscard]] ExecutorSource executor_source() noexcept {
    return [this] { return executor(); };
  }
  /// The first worker's context.
  [[nodiscard]] asio::io_context& context() noexcept { return *workers_.front().context; }
  /// Stops the workers and joins them; pending tasks are dropped.
  void shutdown();

 private:
  /// An io_context whose pending work can be dropped while its siblings still exist: a pending
  /// accept on one worker holds a socket of another, which must not outlive its own context.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  struct Worker {
    std::unique_ptr<Context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::vector<Worker> workers_;
  std::atomic<std::size_t> next_{0};
};

/// Completes once a spawned task has ended, whatever its outcome.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(CancelToken done) : done_(std::move(done)), valid_(true) {}
  /// Waits for the end of the task.
  [[nodiscard]] asio::awaitable<void> join() const {
    if (valid_) co_await done_.wait();
  }
  [[nodiscard]] bool finished() const noexcept { return !valid_ || done_.is_cancelled(); }

 private:
  CancelToken done_;
  bool valid_ = false;
};

namespace detail {
/// Logs an exception that escaped a task; never throws.
void report_escaped(const std::string& name, std::exception_ptr error) noexcept;
}  // namespace detail

/// Starts `task` on `ex`; an exception that escapes it is logged, not lost. Every executor of
/// the runtime has one thread, so the task's operations never overlap.
inline JoinHandle spawn(const Executor& ex, asio::awaitable<void> task, std::string name) {
  CancelToken done;
  asio::co_spawn(ex, std::move(task), [done, name = std::move(name)](std::exception_ptr error) {
    if (error) detail::report_escaped(name, error);
    done.cancel();
  });
  return JoinHandle(done);
}

/// Once `token` is cancelled, runs `action` on `target` from `ex`'s thread, if `target` still
/// exists then: how a task's own objects (sockets, signals) are stopped from whichever thread
/// cancels, without touching them there. The registration ends when the result is destroyed.
template <typename T, typename F>
[[nodiscard]] CancelToken::Registration on_cancel_post(const CancelToken& token, const Executor& ex,
                                                       const std::shared_ptr<T>& target, F action) {
  return token.on_cancel([weak = std::weak_ptr<T>(target), ex, action] {
    asio::post(ex, [weak, action] {
      if (auto object = weak.lock()) action(*object);
    });
  });
}

namespace detail {
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
asio::awaitable<std::pair<std::exception_ptr, std::optional<RaceValue<T>>>> capture(asio::awaitable<T> a) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      co_return std::pair{std::exception_ptr{}, std::optional<std::monostate>{std::monostate{}}};
    } else {
      co_return std::pair{std::exception_ptr{}, std::optional<T>{co_await std::move(a)}};
    }
  } catch (...) {
    co_return std::pair{std::current_exception(), std::optional<RaceValue<T>>{}};
  }
}
}  // namespace detail

/// Runs both on the calling task's executor and completes with whichever finishes first, with
/// no precedence between them; the other is cancelled and awaited before this returns. An
/// exception of the winner is rethrown; the loser's outcome is dropped.
template <typename A, typename B>
asio::awaitable<std::variant<detail::RaceValue<A>, detail::RaceValue<B>>> race(asio::awaitable<A> a,
                                                                               asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, ra, eb, rb] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::capture(std::move(a)), asio::experimental::deferred),
          asio::co_spawn(ex, detail::capture(std::move(b)), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  using Result = std::variant<detail::RaceValue<A>, detail::RaceValue<B>>;
  if (order[0] == 0) {
    if (ea) std::rethrow_exception(ea);
    if (ra.first) std::rethrow_exception(ra.first);
    co_return Result(std::in_place_index<0>, std::move(*ra.second));
  }
  if (eb) std::rethrow_exception(eb);
  if (rb.first) std::rethrow_exception(rb.first);
  co_return Result(std::in_place_index<1>, std::move(*rb.second));
}

/// A small pool for blocking calls (HTTP requests), so they never hold a runtime worker.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `f` on the pool and resumes the caller on its own executor with the result.
  template <typename F>
  auto run(F f) -> asio::awaitable<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Value = detail::RaceValue<R>;
    // The executor is taken from the handler, not captured: g++ 12 destroys a lambda temporary
    // of a co_await expression twice, which freed a shared strand under the resumed task.
    std::optional<Value> value =
        co_await asio::async_initiate<decltype(asio::use_awaitable),
                                      void(std::exception_ptr, std::optional<Value>)>(
            [this](auto handler, F fn) {
              auto work = asio::make_work_guard(asio::get_associated_executor(handler));
              asio::post(pool_, [fn = std::move(fn), h = std::move(handler), w = std::move(work)]() mutable {
                std::optional<Value> result;
                std::exception_ptr error;
                try {
                  if constexpr (std::is_void_v<R>) {
                    fn();
                    result.emplace();
                  } else {
                    result.emplace(fn());
                  }
                } catch (...) {
                  error = std::current_exception();
                }
                auto target = w.get_executor();
                asio::post(target, [h = std::move(h), r = std::move(result), error]() mutable {
                  std::move(h)(error, std::move(r));
                });
                w.reset();
              });
            },
            asio::use_awaitable, std::move(f));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace tarnwick::runtime
