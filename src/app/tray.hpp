#pragma once
// The tray icon with its menu, the two tray tasks, and the run-event hook with the exit work.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "shell/shell.hpp"

namespace tarnwick::app {

/// The tray's tooltip.
inline constexpr std::string_view tray_tooltip = "Tarnwick";

/// The tray icon and its four items, in menu order.
shell::TraySpec tray_spec();

/// Puts the tray up with `on_tray_menu_event` as its handler; the shell's error text on failure.
std::optional<std::string> build_tray(shell::Shell& shell);

/// A click on a tray item, on the event-loop thread: shows the window, spawns a relay toggle or
/// a new identity, or ends the loop; an unknown id does nothing. Never waits.
void on_tray_menu_event(shell::Shell& shell, std::string_view item_id);

/// Stops the relay when one runs, else starts it; a refused start is logged at WARN.
asio::awaitable<void> toggle_relay_task(std::shared_ptr<AppState> state);

/// A new session identifier; a refusal (nobody signed in) is dropped without a word.
asio::awaitable<void> new_identity_task(std::shared_ptr<AppState> state);

/// The run-event hook. When the loop has ended it stops the relay (its open tunnels are counted),
/// saves the month's byte count, clears the isolated profile when clear-on-exit is set, and
/// writes out and closes the log; other events are ignored.
void on_run_event(shell::Shell& shell, shell::RunEvent event);

}  // namespace tarnwick::app
