/*
 * Replaces the global operator new so that, on the arming thread only, the next count allocations
 * whose size lies in an inclusive range throw std::bad_alloc, while every other request goes to
 * the definition found next after the program. fail_allocations or fail_allocations_of arms it;
 * stop_failing_allocations disarms it and reports how many threw.
 */
#include "failing_new.hpp"

#include <limits>
#include <new>

#include <dlfcn.h>

namespace tarnwick::gtk_shell::test {
namespace {

thread_local std::size_t failing_from = 0;
thread_local std::size_t failing_to = 0;
thread_local int failures_left = 0;
thread_local int failures = 0;

using OperatorNew = void* (*)(std::size_t);

// The definition this one replaces, next in the lookup order after the test program.
OperatorNew replaced() {
  static const OperatorNew next = reinterpret_cast<OperatorNew>(::dlsym(RTLD_NEXT, "_Znwm"));
  return next;
}

}  // namespace

void fail_allocations(std::size_t min_bytes, int count) {
  failing_from = min_bytes;
  failing_to = std::numeric_limits<std::size_t>::max();
  failures_left = count;
  failures = 0;
}

void fail_allocations_of(std::size_t bytes, int count) {
  fail_allocations(bytes, count);
  // Narrows the range to one size: with bytes 64, only 64-byte requests fail.
  failing_to = bytes;
}

int stop_failing_allocations() {
  failures_left = 0;
  // Counts the failures since the last arming.
  return failures;
}

}  // namespace tarnwick::gtk_shell::test

void* operator new(std::size_t size) {
  using namespace tarnwick::gtk_shell::test;
  if (failures_left > 0 && size >= failing_from && size <= failing_to) {
    --failures_left;
    ++failures;
    throw std::bad_alloc();
  }
  return replaced()(size);
}
