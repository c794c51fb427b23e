#include "runtime/runtime.hpp"

#include "logging/log.hpp"

namespace tarnwick::runtime {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

namespace detail {
void report_escaped(const std::string& name, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logging::log(logging::Level::Error, "tarnwick::runtime", {}, "task {} ended by an exception: {}",
                 name, e.what());
  } catch (...) {
    logging::log(logging::Level::Error, "tarnwick::runtime", {}, "task {} ended by an exception",
                 name);
  }
}
}  // namespace detail

}  // namespace tarnwick::runtime
