#include "pool.hpp"

#include <algorithm>
#include <thread>

namespace tarnwick::upstream_sim {
namespace {

// Tells each context that only one thread runs it, which spares it the cross-thread wake-ups.
constexpr int single_thread_hint = 1;

}  // namespace

ContextPool::ContextPool(unsigned threads) {
  for (unsigned i = 0; i < std::max(1U, threads); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(single_thread_hint));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

asio::io_context& ContextPool::next() {
  // The first loop accepts; with others to serve the connections, it does only that.
  const auto turn = next_.fetch_add(1, std::memory_order_relaxed);
  if (contexts_.size() == 1) return *contexts_.front();
  return *contexts_[1 + turn % (contexts_.size() - 1)];
}

void ContextPool::run() {
  std::vector<std::jthread> workers;
  for (std::size_t i = 1; i < contexts_.size(); ++i) workers.emplace_back([this, i] { contexts_[i]->run(); });
  contexts_.front()->run();
}

void ContextPool::stop() {
  for (auto& context : contexts_) context->stop();
}

}  // namespace tarnwick::upstream_sim
