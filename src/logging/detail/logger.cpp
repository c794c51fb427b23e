#include "logging/detail/logger.hpp"

#include <chrono>
#include <utility>

#include "logging/detail/line.hpp"

namespace tarnwick::logging {

Logger::Logger(Filter filter, std::unique_ptr<LineSink> sink, std::size_t capacity)
    : filter_(std::move(filter)),
      capacity_(capacity),
      sink_(std::move(sink)),
      writer_([this] { run_writer(); }) {}

Logger::~Logger() { stop(); }

void Logger::emit(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields) noexcept {
  if (!enabled(level, target)) return;
  try {
    push(format_line(std::chrono::system_clock::now(), level, target, message, fields));
  } catch (...) {
    // A line that cannot be formatted is lost, like a line that finds the queue full.
  }
}

bool Logger::push(std::string line) noexcept {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    try {
      queue_.push_back(std::move(line));
    } catch (...) {
      return false;
    }
    ++accepted_;
    was_empty = queue_.size() == 1;
  }
  // The writer only sleeps on an empty queue, so only the first line needs to wake it.
  if (was_empty) line_queued_.notify_one();
  return true;
}

void Logger::flush() {
  std::unique_lock lock(mutex_);
  const auto target = accepted_;
  lines_written_.wait(lock, [&] { return written_ >= target; });
}

void Logger::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  line_queued_.notify_one();
  if (writer_.joinable()) writer_.join();
  sink_.reset();
}

// Two vectors trade places: the writer empties one while emitters fill the other, and both
// keep their capacity, so a steady flow of lines allocates no queue storage.
void Logger::run_writer() noexcept {
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      written_ += batch.size();
      batch.clear();
      lines_written_.notify_all();
      line_queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    for (const auto& line : batch) {
      try {
        sink_->write(line);
      } catch (...) {
        // The line is lost; the writer goes on with the next one.
      }
    }
  }
}

}  // namespace tarnwick::logging
