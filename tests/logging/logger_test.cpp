/*
 * Tests `Logger`, which queues lines from `push`, or from `emit` when the filter passes them, in a
 * queue bounded by `queue_capacity`. A writer thread writes the queued lines into a `LineSink`.
 * `RecordingSink` stores the lines under a shared mutex and can hold the writer inside `write`, so
 * a test can fill the queue with no line leaving it. The tests call `flush` before reading
 * `lines()` to wait until the queue has been written. `stop` writes what is queued and then
 * refuses further pushes.
 */
#include "logging/detail/logger.hpp"

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::logging {
namespace {

// Keeps every line it is given. Once `pause` is called, the next write waits inside the sink
// until `resume`, which holds the writer thread still while the test fills the queue.
class RecordingSink final : public LineSink {
 public:
  // State shared by the test and the sink. It is held through `shared_ptr` because the Logger owns
  // the sink itself.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool pause_next = false;
    bool paused = false;
  };

  explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void write(std::string_view line) override {
    std::unique_lock lock(shared_->mutex);
    // Throws while holding the lock. `unique_lock` releases it during unwinding, so the test can
    // still read `lines` afterwards.
    if (line == "throw\n") throw std::runtime_error("disk on fire");
    if (shared_->pause_next) {
      shared_->paused = true;
      shared_->changed.notify_all();
      // `wait` releases the mutex, so `resume_writer` can clear `pause_next` while the writer
      // sleeps.
      shared_->changed.wait(lock, [&] { return !shared_->pause_next; });
      shared_->paused = false;
    }
    shared_->lines.emplace_back(line);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class LoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Logger> make_logger(std::string_view directives = "trace") {
    // The default "trace" passes every line. The directives must parse, because the optional is
    // dereferenced unchecked.
    return std::make_unique<Logger>(*Filter::parse(directives), std::make_unique<RecordingSink>(shared_));
  }

  // Pushes one line and waits until the writer is blocked writing it. From then on the queue is
  // empty and nothing leaves it until `resume_writer`.
  void pause_writer_in(Logger& logger) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->pause_next = true;
    }
    ASSERT_TRUE(logger.push("held by the writer\n"));
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->paused; });
  }

  void resume_writer() {
    std::lock_guard lock(shared_->mutex);
    shared_->pause_next = false;
    shared_->changed.notify_all();
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
  }

  std::shared_ptr<RecordingSink::Shared> shared_ = std::make_shared<RecordingSink::Shared>();
};

TEST_F(LoggerTest, WritesLinesInQueueOrder) {
  auto logger = make_logger();
  for (const auto* line : {"one\n", "two\n", "three\n"}) EXPECT_TRUE(logger->push(line));
  logger->flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
}

TEST_F(LoggerTest, EmitFormatsOnlyWhatTheFilterPasses) {
  auto logger = make_logger("tarnwick=info");
  logger->emit(Level::Debug, "tarnwick::relay", "tunnel closed", {});
  logger->emit(Level::Error, "gtk", "not ours", {});
  logger->emit(Level::Info, "tarnwick::relay", "relay stopped", {{"port", std::uint64_t{4711}}});
  logger->flush();
  const auto written = lines();
  ASSERT_EQ(written.size(), 1U);
  EXPECT_TRUE(std::regex_match(written[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                                      R"(tarnwick::relay: relay stopped port=4711\n)")))
      << written[0];
}

// With the writer held, exactly `queue_capacity` of `queue_capacity + 10` pushes are accepted, and
// the later `emit` is dropped too. The written lines are then the held line followed by "0" to
// `queue_capacity - 1`, which is `queue_capacity + 1` lines.
TEST_F(LoggerTest, FullQueueDropsNewLinesWithoutBlocking) {
  auto logger = make_logger();
  pause_writer_in(*logger);

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < queue_capacity + 10; ++i) {
    if (logger->push(std::to_string(i) + "\n")) ++accepted;
  }
  EXPECT_EQ(accepted, queue_capacity);
  logger->emit(Level::Error, "tarnwick", "dropped as well", {});

  resume_writer();
  logger->flush();
  const auto written = lines();
  ASSERT_EQ(written.size(), queue_capacity + 1);
  EXPECT_EQ(written.front(), "held by the writer\n");
  EXPECT_EQ(written[1], "0\n");
  EXPECT_EQ(written.back(), std::to_string(queue_capacity - 1) + "\n");
}

// The push after a flush succeeds again, so a full queue refuses lines only while it is full.
TEST_F(LoggerTest, QueueAcceptsAgainOnceTheWriterCatchesUp) {
  auto logger = make_logger();
  pause_writer_in(*logger);
  for (std::size_t i = 0; i < queue_capacity; ++i) logger->push("filler\n");
  EXPECT_FALSE(logger->push("dropped\n"));
  resume_writer();
  logger->flush();
  EXPECT_TRUE(logger->push("accepted\n"));
  logger->flush();
  EXPECT_EQ(lines().back(), "accepted\n");
}

// Eight threads emit 2000 lines each. Each line must match the whole pattern, and `next[t]` checks
// that each thread's seq values come out as 0, 1, 2 and so on.
TEST_F(LoggerTest, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
  constexpr std::size_t threads = 8;
  constexpr std::size_t per_thread = 2000;
  auto logger = make_logger();
  std::vector<std::thread> emitters;
  emitters.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    emitters.emplace_back([&, t] {
      for (std::size_t i = 0; i < per_thread; ++i) {
        logger->emit(Level::Info, "tarnwick", "event", {{"thread", t}, {"seq", i}});
      }
    });
  }
  for (auto& emitter : emitters) emitter.join();
  logger->flush();

  const std::regex line_form(R"(\S+  INFO tarnwick: event thread=(\d+) seq=(\d+)\n)");
  std::vector<std::size_t> next(threads, 0);
  const auto written = lines();
  ASSERT_EQ(written.size(), threads * per_thread);
  for (const auto& line : written) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_form)) << line;
    const auto t = std::stoul(match[1]);
    // `at` throws if a line names a thread number outside the eight.
    EXPECT_EQ(std::stoul(match[2]), next.at(t)++);
  }
}

// The sink throws for "throw\n". That line is lost, but the writer keeps going, so both neighbours
// are written.
TEST_F(LoggerTest, WriterGoesOnAfterALineFails) {
  auto logger = make_logger();
  logger->push("before\n");
  logger->push("throw\n");
  logger->push("after\n");
  logger->flush();
  EXPECT_EQ(lines(), (std::vector<std::string>{"before\n", "after\n"}));
}

// `stop` runs on another thread because it blocks until the paused writer resumes and drains the
// queue. The result is the held line plus "queued\n". The second `stop` at the end must be
// harmless.
TEST_F(LoggerTest, StopWritesWhatIsQueuedAndThenDrops) {
  auto logger = make_logger();
  pause_writer_in(*logger);
  logger->push("queued\n");
  std::thread stopper([&] { logger->stop(); });
  // stop has to wait for the paused writer and then let it finish the queue.
  resume_writer();
  stopper.join();
  EXPECT_FALSE(logger->push("late\n"));
  logger->flush();
  const auto written = lines();
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[1], "queued\n");
  logger->stop();
}

}  // namespace
}  // namespace tarnwick::logging
