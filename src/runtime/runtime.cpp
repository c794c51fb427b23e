#include "runtime/runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "logging/log.hpp"
#include "platform/process.hpp"

namespace tarnwick::runtime {
namespace {

// Asio makes a context's reactor (an epoll descriptor, an eventfd and a timerfd) with the first
// socket or timer made on it, and a failure there is thrown from inside a `co_await`'s
// initiation, which cannot throw: the process ends. Made at start, a worker needs no descriptor
// of its own when the first connection is dealt to it, however late and however short of
// descriptors the process is by then; a socket that cannot be had is then an error value.
void make_reactor(asio::io_context& context) {
  const asio::ip::tcp::socket socket(context);
  const asio::steady_timer timer(context);
}

}  // namespace

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = platform::usable_processors();
  workers_.resize(threads);
  for (auto& worker : workers_) {
    worker.context = std::make_unique<Context>(1);
    make_reactor(*worker.context);
    worker.work.emplace(asio::make_work_guard(*worker.context));
  }
  for (auto& worker : workers_) {
    worker.thread = std::thread([context = worker.context.get()] { context->run(); });
  }
}

Runtime::~Runtime() {
  shutdown();
  // Every context drops its pending operations before any is destroyed.
  for (auto& worker : workers_) worker.context->shutdown();
}

Executor Runtime::executor() noexcept {
  const auto index = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[index].context->get_executor();
}

void Runtime::shutdown() {
  for (auto& worker : workers_) {
    worker.work.reset();
    worker.context->stop();
  }
  for (auto& worker : workers_) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

namespace detail {
void report_escaped(const std::string& name, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logging::log(logging::Level::Error, "tarnwick::runtime", {}, "task {} ended by an exception: {}", name,
                 e.what());
  } catch (...) {
    logging::log(logging::Level::Error, "tarnwick::runtime", {}, "task {} ended by an exception", name);
  }
}
}  // namespace detail

}  // namespace tarnwick::runtime
