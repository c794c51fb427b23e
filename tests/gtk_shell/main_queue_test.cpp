// The main thread's queue: work runs in the order it was posted, each piece on its own.

#include "shell/gtk/main_queue.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::gtk_shell::test {
namespace {

TEST(MainQueue, WorkThatThrowsLeavesTheRestOfTheQueueToRun) {
  GMainContext* context = g_main_context_new();
  const auto queue = MainQueue::create(context);
  std::vector<int> ran;
  queue->post([&] { ran.push_back(1); });
  queue->post([] { throw std::runtime_error("a failing piece of work"); });
  queue->post([&] { ran.push_back(3); });
  while (g_main_context_iteration(context, FALSE) != FALSE) {
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
  queue->close();
  g_main_context_unref(context);
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
