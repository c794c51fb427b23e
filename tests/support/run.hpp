#pragma once
// Running one coroutine from the test thread and waiting for its result.

#include <cstdlib>
#include <future>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace tarnwick::test {

/// Runs `task` on a strand of `executor` (a runtime's worker) and waits for its result. A task
/// that does not finish within `patience` fails the test and ends the process, since it still
/// refers to the test's objects.
template <class T, class Executor>
T run_on(const Executor& executor, asio::awaitable<T> task) {
  auto future = asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_future);
  if (future.wait_for(patience) != std::future_status::ready) {
    ADD_FAILURE() << "a task on the runtime did not finish";
    std::abort();
  }
  return future.get();
}

/// Runs `task` on a fresh io_context of the calling thread until it completes; its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tarnwick::test
