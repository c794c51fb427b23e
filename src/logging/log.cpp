#include "logging/log.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "logging/detail/daily_file.hpp"
#include "logging/detail/filter.hpp"
#include "logging/detail/logger.hpp"

namespace tarnwick::logging {
namespace {

constexpr const char* filter_variable = "TARNWICK_LOG";

// Emitters read the installed logger with one atomic load and no lock. A thread may still be
// between that load and its use of the logger when the handle lets go of it, so a logger that
// was once installed is never freed: `retired` keeps every one until the process ends. Only a
// test installs more than one.
std::atomic<Logger*> installed{nullptr};
std::mutex install_mutex;

std::vector<std::unique_ptr<Logger>>& retired() {
  static auto* const loggers = new std::vector<std::unique_ptr<Logger>>;
  return *loggers;
}

void uninstall(Logger& logger) noexcept {
  {
    std::lock_guard lock(install_mutex);
    if (installed.load(std::memory_order_relaxed) == &logger) {
      installed.store(nullptr, std::memory_order_release);
    }
  }
  logger.stop();
}

}  // namespace

class WriterHandle::Impl {
 public:
  explicit Impl(Logger& logger) noexcept : logger_(logger) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { uninstall(logger_); }

  Logger& logger() noexcept { return logger_; }

 private:
  Logger& logger_;
};

void WriterHandle::flush() const {
  if (impl_) impl_->logger().flush();
}

void WriterHandle::stop() const {
  if (impl_) impl_->logger().stop();
}

WriterHandle init_logging(const std::filesystem::path& log_dir) {
  try {
    std::lock_guard lock(install_mutex);
    if (installed.load(std::memory_order_relaxed) != nullptr) return {};
    auto file = DailyFile::open(log_dir, [] { return std::chrono::system_clock::now(); });
    if (!file) return {};
    auto& logger = *retired().emplace_back(
        std::make_unique<Logger>(Filter::from_env_value(std::getenv(filter_variable)), std::move(file)));
    auto handle = WriterHandle(std::make_shared<WriterHandle::Impl>(logger));
    installed.store(&logger, std::memory_order_release);
    return handle;
  } catch (...) {
    return {};
  }
}

bool enabled(Level level, std::string_view target) noexcept {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger != nullptr) logger->emit(level, target, message, fields);
}

}  // namespace tarnwick::logging
