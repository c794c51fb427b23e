#pragma once
// Fault injection for the shell's failure paths that only a failed allocation reaches: the test
// program's global operator new fails on request, on one thread, and otherwise hands every
// request to the operator new it replaces (the C++ library's, or the sanitizer's).

#include <cstddef>

namespace tarnwick::gtk_shell::test {

/// From now on, the next `count` allocations through operator new on the calling thread of at
/// least `min_bytes` bytes throw std::bad_alloc.
void fail_allocations(std::size_t min_bytes, int count);

/// As fail_allocations, for allocations of exactly `bytes` bytes alone: when that is odd, no
/// object of the libraries' asks for it (an object's size is a multiple of its alignment), and the
/// web view's allocations, which come on the same thread whenever it has work, are left alone.
void fail_allocations_of(std::size_t bytes, int count);

/// Ends what fail_allocations asked for on the calling thread; how many allocations failed.
int stop_failing_allocations();

}  // namespace tarnwick::gtk_shell::test
