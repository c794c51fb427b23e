#include "runtime/runtime.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/async_mutex.hpp"
#include "runtime/cancel_token.hpp"
#include "support/run.hpp"

namespace tarnwick::runtime {
namespace {

using namespace std::chrono_literals;
constexpr auto generous = 20s;

/// Runs a coroutine on the runtime and waits for its result on the test thread.
template <typename T>
T run(Runtime& rt, asio::awaitable<T> task) {
  auto future = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (future.wait_for(generous) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return future.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(CancelToken, ChildOfCancelledTokenStartsCancelled) {
  CancelToken root;
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());
}

TEST(CancelToken, CancellingCascadesToChildrenButNotToParent) {
  CancelToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancelToken, CopiesAreOneTokenAndDroppingDoesNotCancel) {
  CancelToken root;
  auto child = root.child();
  {
    CancelToken copy = child;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, child);
  }
  EXPECT_FALSE(child.is_cancelled());
  CancelToken copy = child;
  copy.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndRegistrationsEnd) {
  CancelToken token;
  int calls = 0;
  int removed_calls = 0;
  auto kept = token.on_cancel([&] { ++calls; });
  {
    auto removed = token.on_cancel([&] { ++removed_calls; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, WaitCompletesWhenCancelledFromAnotherThread) {
  Runtime rt(2);
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_TRUE(run(rt, token.wait()));
  canceller.join();
  EXPECT_TRUE(run(rt, token.wait()));  // already cancelled: at once
}

TEST(Race, TakesWhicheverFinishesFirstAndCancelsTheOther) {
  Runtime rt(2);
  struct Case {
    std::chrono::milliseconds a, b;
    std::size_t winner;
  };
  for (const auto& c : {Case{1ms, 10s, 0}, Case{10s, 1ms, 1}}) {
    std::atomic<bool> loser_aborted{false};
    auto leg = [&](std::chrono::milliseconds d, int id) -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, d);
      auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) loser_aborted = true;
      co_return id;
    };
    const auto start = std::chrono::steady_clock::now();
    auto result = run(rt, race(leg(c.a, 0), leg(c.b, 1)));
    EXPECT_EQ(result.index(), c.winner);
    EXPECT_TRUE(loser_aborted) << "the loser must be cancelled and awaited";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Race, LegsOfDifferentTypesIncludingVoid) {
  Runtime rt(1);
  auto result = run(rt, race(sleep_for(1ms), CancelToken{}.wait()));
  EXPECT_EQ(result.index(), 0U);
}

TEST(Race, WinnerExceptionIsRethrownAndLoserIsCancelled) {
  Runtime rt(1);
  auto failing = []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  CancelToken never;
  EXPECT_THROW(run(rt, race(failing(), never.wait())), std::runtime_error);
}

TEST(Race, AlreadyCancelledTokenWinsAgainstAPendingOperation) {
  Runtime rt(1);
  CancelToken token;
  token.cancel();
  auto result = run(rt, race(sleep_for(10s), token.wait()));
  ASSERT_EQ(result.index(), 1U);
  EXPECT_TRUE(std::get<1>(result));
}

TEST(AsyncMutex, NeverLetsTwoHoldersIn) {
  Runtime rt(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  int counter = 0;  // deliberately not atomic: the mutex must protect it
  constexpr int tasks = 64;
  constexpr int rounds = 50;
  std::latch done(tasks);
  for (int i = 0; i < tasks; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < rounds; ++r) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++counter;
            if (r % 7 == 0) co_await sleep_for(0ms);
            inside.fetch_sub(1);
          }
          done.count_down();
        },
        asio::detached);
  }
  done.wait();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, tasks * rounds);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());

  constexpr int waiters = 16;
  std::mutex order_mutex;
  std::vector<int> order;
  std::latch done(waiters);
  for (int i = 0; i < waiters; ++i) {
    asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          {
            std::lock_guard g(order_mutex);
            order.push_back(i);
          }
          done.count_down();
        },
        asio::detached);
    // The next waiter starts only once this one is queued, so arrival order is i.
    while (mutex.waiting() != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  first.release();
  done.wait();
  std::vector<int> expected(waiters);
  for (int i = 0; i < waiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, AFreeLockIsTakenWithoutGivingUpTheThread) {
  auto observed = test::run_task([]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto ex = co_await asio::this_coro::executor;
    AsyncMutex mutex;
    bool other_ran = false;
    asio::post(ex, [&] { other_ran = true; });
    auto guard = co_await mutex.lock();
    const bool ran_before_the_lock = other_ran;
    guard.release();
    co_await asio::post(ex, asio::use_awaitable);
    co_return std::pair{ran_before_the_lock, other_ran};
  }());
  EXPECT_FALSE(observed.first) << "the free lock waited for a turn of the scheduler";
  EXPECT_TRUE(observed.second);
}

/// What the probes of one test saw: the threads they started on, and whether one moved.
struct ThreadNotes {
  std::mutex mutex;
  std::set<std::thread::id> starts;
  bool moved = false;
};

asio::awaitable<void> note_threads(ThreadNotes& notes) {
  const auto first = std::this_thread::get_id();
  co_await sleep_for(5ms);
  std::lock_guard lock(notes.mutex);
  notes.starts.insert(first);
  notes.moved = notes.moved || std::this_thread::get_id() != first;
}

asio::awaitable<void> join_all(const std::vector<JoinHandle>& tasks) {
  for (const auto& task : tasks) co_await task.join();
}

TEST(Runtime, ExecutorsTakeTheWorkersInTurnAndATaskKeepsItsThread) {
  constexpr std::size_t workers = 3;
  Runtime rt(workers);
  ThreadNotes notes;
  std::vector<JoinHandle> tasks;
  for (std::size_t i = 0; i < 2 * workers; ++i)
    tasks.push_back(spawn(rt.executor(), note_threads(notes), "probe"));
  run(rt, join_all(tasks));
  EXPECT_EQ(notes.starts.size(), workers);
  EXPECT_FALSE(notes.moved);
}

// The calling thread held to the first `wanted` processors of its set (fewer when it has fewer)
// while this lives; the workers a runtime starts meanwhile inherit it.
class PinnedThread {
 public:
  explicit PinnedThread(std::size_t wanted) {
    EXPECT_EQ(::sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0; cpu < CPU_SETSIZE && processors_ < wanted; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      CPU_SET(cpu, &pinned);
      ++processors_;
    }
    EXPECT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;
  ~PinnedThread() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

  [[nodiscard]] std::size_t processors() const { return processors_; }

 private:
  cpu_set_t saved_{};
  std::size_t processors_ = 0;
};

// A process pinned to a few processors (taskset, a container's set) runs as many workers as it
// has processors, not as many as the machine has: more would only take turns on them.
TEST(Runtime, TheDefaultWorkersAreTheProcessorsTheProcessMayRunOn) {
  for (const std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    const PinnedThread pinned(wanted);
    Runtime rt;
    ThreadNotes notes;
    std::vector<JoinHandle> tasks;
    for (std::size_t i = 0; i < 4 * wanted + 4; ++i)
      tasks.push_back(spawn(rt.executor(), note_threads(notes), "probe"));
    run(rt, join_all(tasks));
    EXPECT_EQ(notes.starts.size(), pinned.processors()) << "pinned to " << pinned.processors();
  }
}

TEST(Spawn, JoinHandleCompletesEvenWhenTheTaskThrows) {
  Runtime rt(2);
  auto handle = spawn(
      rt.executor(),
      []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("escaped");
      }(),
      "test task");
  run(rt, handle.join());
  EXPECT_TRUE(handle.finished());
}

// Every descriptor the process may still open, taken under a soft limit lowered for the test and
// all given back when it goes.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      ++open_now;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, open_now + 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
      taken_.push_back(fd);
    }
    EXPECT_EQ(errno, EMFILE);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  ~DescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// What a connection's task meets on its worker: a socket and a timer made, the socket opened.
asio::awaitable<std::string> first_socket_and_timer() {
  const auto ex = co_await asio::this_coro::executor;
  try {
    asio::ip::tcp::socket socket(ex);
    const asio::steady_timer timer(ex);
    std::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    co_return ec.message();
  } catch (const std::exception& e) {
    co_return std::string("thrown: ") + e.what();
  }
}

TEST(Runtime, AWorkersFirstSocketNeedsNoDescriptorButItsOwnWhenNoneIsLeft) {
  constexpr std::size_t workers = 4;
  {
    // The same work once first, on a runtime of its own: the sanitizer's check of a type it meets
    // for the first time needs a descriptor of its own.
    Runtime seen(1);
    run(seen, first_socket_and_timer());
  }
  Runtime rt(workers);
  const DescriptorsTaken taken;
  const std::string no_descriptor = std::make_error_code(std::errc::too_many_files_open).message();
  for (std::size_t worker = 0; worker < workers; ++worker) {
    EXPECT_EQ(run(rt, first_socket_and_timer()), no_descriptor) << "worker " << worker;
  }
}

TEST(BlockingPool, RunsCallsOffTheRuntimeAndSeveralAtOnce) {
  Runtime rt(1);
  BlockingPool pool(2);
  std::latch started(2);
  auto f1 = asio::co_spawn(asio::make_strand(rt.executor()), pool.run([&] {
    started.arrive_and_wait();
    return 1;
  }),
                           asio::use_future);
  auto f2 = asio::co_spawn(asio::make_strand(rt.executor()), pool.run([&] {
    started.arrive_and_wait();
    return 2;
  }),
                           asio::use_future);
  ASSERT_EQ(f1.wait_for(generous), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(f1.get() + f2.get(), 3);
}

TEST(BlockingPool, PropagatesExceptionsAndVoidResults) {
  Runtime rt(1);
  BlockingPool pool(1);
  EXPECT_THROW(run(rt, pool.run([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
  bool ran = false;
  run(rt, pool.run([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace tarnwick::runtime
