#pragma once
// A filter, a bounded lossy queue of lines and the one thread that writes them to a sink.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/detail/daily_file.hpp"
#include "logging/detail/filter.hpp"
#include "logging/log.hpp"

namespace tarnwick::logging {

/// How many lines may wait for the writer before new ones are dropped.
inline constexpr std::size_t queue_capacity = 128'000;

/// Emitting formats on the calling thread and queues the line under a short lock; it never
/// waits for the writer or the disk. The writer takes all queued lines at once and writes them
/// outside the lock, so emitters only ever contend with each other for a push.
class Logger {
 public:
  /// Starts the writer thread; throws std::system_error when it cannot be started.
  Logger(Filter filter, std::unique_ptr<LineSink> sink, std::size_t capacity = queue_capacity);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  /// Stops as `stop` does.
  ~Logger();

  /// True when the filter lets an event of this level and target through.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.passes(level, target);
  }

  /// Formats and queues the line of an event that passes the filter, stamped with the current
  /// time; drops it when the queue is full or the logger has stopped.
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) noexcept;

  /// Queues one finished line; false when it was dropped.
  bool push(std::string line) noexcept;

  /// Returns once every line queued before the call has been handed to the sink.
  void flush();

  /// Writes what is still queued, ends the writer thread and releases the sink; later lines
  /// are dropped. Safe to call more than once.
  void stop() noexcept;

 private:
  void run_writer() noexcept;

  const Filter filter_;
  const std::size_t capacity_;
  std::unique_ptr<LineSink> sink_;

  std::mutex mutex_;
  std::condition_variable line_queued_;
  std::condition_variable lines_written_;
  std::vector<std::string> queue_;
  std::uint64_t accepted_ = 0;  // lines ever queued
  std::uint64_t written_ = 0;   // lines ever handed to the sink
  bool stopping_ = false;

  std::thread writer_;  // last: starts once everything above exists
};

}  // namespace tarnwick::logging
