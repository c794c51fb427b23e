#pragma once
// The settings commands' common step: one change of the settings, saved at once.

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "app/relay_control.hpp"

namespace tarnwick::commands {

/// Applies `change` to the settings and saves them, both under one hold of the core lock. A
/// failed save is dropped on purpose: the change holds in memory and the next save writes it.
template <class Change>
asio::awaitable<void> change_and_save_quietly(app::AppState& state, Change change) {
  auto core = co_await state.core_lock.lock();
  change(state.core.config);
  (void)app::save_config(state);
}

}  // namespace tarnwick::commands
