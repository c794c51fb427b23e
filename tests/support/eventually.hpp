#pragma once
// Waiting for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace tarnwick::test {

/// Long enough for a loaded machine; only ever used up when something is broken.
inline constexpr std::chrono::seconds patience{60};

/// Polls `condition` until it holds or `patience` has passed; true when it held.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tarnwick::test
