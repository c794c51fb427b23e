#include "app/tray.hpp"

#include <chrono>
#include <future>
#include <variant>

#include "app/relay_control.hpp"
#include "app/session_control.hpp"
#include "chrome/profile_cleaner.hpp"

namespace tarnwick::app {
namespace {

constexpr std::string_view app_target = "tarnwick";

constexpr std::string_view show_id = "show";
constexpr std::string_view toggle_relay_id = "toggle_relay";
constexpr std::string_view new_identity_id = "new_identity";
constexpr std::string_view quit_id = "quit";

// How long the exit waits for the relay to stop and the connections of every run to end, in all.
// Both take milliseconds; the bound only keeps a start or stop that is stuck elsewhere, or a
// worker held up, from holding the end of the program.
constexpr std::chrono::seconds relay_stop_limit{5};

void show_main_window(shell::Shell& shell) {
  shell::Window* window = shell.window(shell::main_window_label);
  if (window == nullptr) return;
  window->show();
  window->set_focus();
}

template <class Task>
void spawn_task(shell::Shell& shell, Task task, std::string name) {
  auto state = shell.state<AppState>();
  if (!state) return;
  runtime::spawn(shell.executor(), task(std::move(state)), std::move(name));
}

void clear_profile_on_exit(const AppState& state) {
  auto result = chrome::clear_profile(chrome::profile_dir(state.data_dir));
  if (const auto* refusal = std::get_if<chrome::ClearError>(&result)) {
    logging::log(logging::Level::Warn, app_target, {}, "clear-on-exit skipped: {}", refusal->message);
    return;
  }
  const auto removed = std::get<std::vector<std::string_view>>(result).size();
  if (removed == 0) {
    logging::log(logging::Level::Info, app_target, {}, "clear-on-exit: nothing to remove");
  } else {
    logging::log(logging::Level::Info, app_target, {{"count", std::uint64_t{removed}}},
                 "cleared browsing data on exit");
  }
}

// Stops the relay on the runtime and waits for it here, on the main thread, whose loop has ended:
// the listening socket is closed, and then every connection of every run has ended, each on its
// own worker, so that the open tunnels have recorded their bytes before the caller saves the
// count. A stop returns when its accept loop has ended, before its connections do, so the runs
// are waited for on their own: the one stopped here and any stopped just before the quit, whose
// tunnels may still be closing. What does not end in time is left to the end of the process,
// which closes the relay's sockets with it.
void stop_relay_for_exit(shell::Shell& shell, const std::shared_ptr<AppState>& state) {
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  // No captures: the coroutine's parameters live in its frame, the lambda itself may go.
  auto task = [](std::shared_ptr<AppState> held,
                 std::shared_ptr<std::promise<void>> signal) -> asio::awaitable<void> {
    try {
      co_await stop_relay(*held);
      co_await join_runs(*held);
    } catch (...) {
      signal->set_value();
      throw;
    }
    signal->set_value();
  };
  runtime::spawn(shell.executor(), task(state, stopped), "exit relay stop");
  (void)done.wait_for(relay_stop_limit);
}

}  // namespace

shell::TraySpec tray_spec() {
  return {std::string(tray_tooltip),
          {{std::string(show_id), "Show Tarnwick"},
           {std::string(toggle_relay_id), "Start / Stop relay"},
           {std::string(new_identity_id), "New Identity"},
           {std::string(quit_id), "Quit"}}};
}

std::optional<std::string> build_tray(shell::Shell& shell) {
  return shell.build_tray(tray_spec(),
                          [&shell](std::string_view item_id) { on_tray_menu_event(shell, item_id); });
}

void on_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id == show_id) {
    show_main_window(shell);
  } else if (item_id == toggle_relay_id) {
    spawn_task(shell, toggle_relay_task, "tray toggle_relay");
  } else if (item_id == new_identity_id) {
    spawn_task(shell, new_identity_task, "tray new_identity");
  } else if (item_id == quit_id) {
    shell.exit(0);
  }
}

asio::awaitable<void> toggle_relay_task(std::shared_ptr<AppState> state) {
  bool running = false;
  {
    auto core = co_await state->core_lock.lock();
    running = state->core.relay.has_value();
  }
  if (running) {
    co_await stop_relay(*state);
    co_return;
  }
  auto started = co_await start_relay(*state);
  if (!started) {
    logging::log(logging::Level::Warn, app_target, {}, "tray relay start failed: {}", started.error());
  }
}

asio::awaitable<void> new_identity_task(std::shared_ptr<AppState> state) { co_await new_identity(*state); }

void on_run_event(shell::Shell& shell, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  auto state = shell.state<AppState>();
  if (!state) return;
  // Bytes counted since the last 5 MiB step, and those of the tunnels open at the quit, would
  // otherwise be lost; a successor started after this finds the port free and the count saved.
  stop_relay_for_exit(shell, state);
  state->records->bandwidth->save();
  if (state->clear_on_exit->load()) clear_profile_on_exit(*state);
  // The process ends without waiting for the tasks still running (a sign-in, an exit lookup), so
  // the log is written out and closed here: a line they log later is dropped, not cut off.
  state->log_guard.stop();
}

}  // namespace tarnwick::app
