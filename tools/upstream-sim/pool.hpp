#pragma once
// Event loops for the simulator: one io_context per thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarnwick::upstream_sim {

/// One single-threaded io_context per worker thread. A connection stays on the loop it was given,
/// so a tunnel's reads and writes never hop between threads; with one shared context, handing
/// every completion to another thread cost more than half of a bulk tunnel's throughput.
class ContextPool {
 public:
  /// Builds `threads` loops (at least one); none runs before `run`.
  explicit ContextPool(unsigned threads);

  /// The loop that owns the listener and the signal handling.
  [[nodiscard]] asio::io_context& first() { return *contexts_.front(); }

  /// The loop for the next connection, taken in turn among all but the first (unless alone).
  asio::io_context& next();

  /// Runs every loop, one on the calling thread, until `stop`.
  void run();

  /// Ends `run`; safe from any thread.
  void stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tarnwick::upstream_sim
