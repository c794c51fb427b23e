#pragma once
// A fixed set of io_contexts, one thread each, shared out round robin.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarnwick::bench {

/// One single-threaded io_context per thread: no cross-thread wake-ups inside one connection.
class ContextPool {
 public:
  explicit ContextPool(std::size_t threads);
  ~ContextPool();
  ContextPool(const ContextPool&) = delete;
  ContextPool& operator=(const ContextPool&) = delete;

  /// The next context, round robin.
  asio::io_context& next() noexcept;

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::jthread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarnwick::bench
