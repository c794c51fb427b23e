/*
 * Keeps one shared value per type in a map under one mutex, so values may be registered and found
 * from any thread.
 */
#include "shell/shell.hpp"

namespace tarnwick::shell {

void Shell::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  // try_emplace leaves an existing entry alone, so the first value registered for a type is the
  // one kept.
  states_.try_emplace(type, std::move(state));
}

std::shared_ptr<void> Shell::find_erased(std::type_index type) {
  std::lock_guard lock(states_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

void Shell::release_states() {
  std::map<std::type_index, std::shared_ptr<void>> states;
  {
    std::lock_guard lock(states_mutex_);
    // The values die with the local map after the lock is released, so a destructor that looks up
    // state cannot deadlock on this non-recursive mutex.
    states.swap(states_);
  }
}

}  // namespace tarnwick::shell
