/*
 * Runs each io_context on its own thread, kept running by a work guard until the destructor stops
 * them all and joins the threads.
 */
#include "pool.hpp"

#include <algorithm>

namespace tarnwick::bench {
namespace {

constexpr int single_thread_hint = 1;

}  // namespace

ContextPool::ContextPool(std::size_t threads) {
  // At least one context is always made, so next() never takes a remainder by zero.
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(single_thread_hint));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
}

ContextPool::~ContextPool() {
  for (auto& context : contexts_) context->stop();
  threads_.clear();
}

asio::io_context& ContextPool::next() noexcept {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace tarnwick::bench
