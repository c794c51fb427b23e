#pragma once
// What the program asks of the desktop shell: the data folder, the state it keeps, the main
// window, the tray, the end of the event loop and the runtime that runs every task.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "runtime/runtime.hpp"

namespace tarnwick::shell {

/// The label of the program's one window.
inline constexpr std::string_view main_window_label = "main";

/// A window of the shell. Failures of these requests are the shell's own affair: the program
/// neither sees nor reports them.
class Window {
 public:
  Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  virtual ~Window() = default;

  /// Makes the window visible.
  virtual void show() = 0;
  /// Gives the window the keyboard focus.
  virtual void set_focus() = 0;
};

/// One entry of the tray menu: the id its clicks report and the text it shows.
struct MenuItem {
  std::string id;
  std::string label;
};

/// The tray icon: its tooltip and its menu, items in display order.
struct TraySpec {
  std::string tooltip;
  std::vector<MenuItem> items;
};

/// Receives the id of a clicked menu item, on the event-loop thread.
using MenuHandler = std::function<void(std::string_view item_id)>;

/// The events of the shell's event loop that the run-event hook sees.
enum class RunEvent : std::uint8_t {
  Ready,          ///< the loop runs and set-up has been called
  ExitRequested,  ///< the last window was closed; the loop ends after this event
  Exit,           ///< the loop has ended; the process exits after this event
};

/// The answer channel of one call from the page: resolve (true) or reject (false) with a JSON
/// value; called once.
using Respond = std::function<void(bool resolved, std::string json)>;

/// One command call from the page: its name, its argument object as JSON text, its answer channel.
struct Call {
  std::string name;
  std::string args;
  Respond respond;
};

/// The desktop shell as the program's hooks see it. Everything but `executor` and the state
/// look-up is called on the event-loop thread.
class Shell {
 public:
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell() = default;

  /// The per-user application-data folder joined with the application identifier, or none when
  /// the system cannot tell it.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  /// The window with `label`, or null when it does not exist (any more).
  virtual Window* window(std::string_view label) = 0;
  /// Puts the tray icon up with the application's default icon; the error's description on failure.
  virtual std::optional<std::string> build_tray(TraySpec spec, MenuHandler handler) = 0;
  /// Asks the event loop to end with `status`.
  virtual void exit(int status) = 0;
  /// An executor of the program's one asynchronous runtime: each call may name another of its
  /// workers, so that tasks spread over them.
  virtual runtime::Executor executor() = 0;

  /// Keeps `state` for the life of the shell, one value per type; a second value of a type is ignored.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    manage_erased(typeid(T), std::move(state));
  }
  /// The kept value of type T, or null before it is registered. Safe from any thread.
  template <class T>
  std::shared_ptr<T> state() {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }

 protected:
  Shell() = default;
  /// Drops the kept values; a shell calls it while its runtime still exists, so that what the
  /// values own (a blocking pool that posts back, sockets) ends before the runtime does.
  void release_states();

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find_erased(std::type_index type);

  std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tarnwick::shell
