#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the one window showing the embedded page, the page's
// script interface behind the permission check, the shell's built-in commands and the tray.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/components.hpp"
#include "shell/manifest.hpp"
#include "shell/shell.hpp"

namespace tarnwick::gtk_shell {

/// Receives every call of the page whose name is not a shell command, on the event-loop thread;
/// false when no command has the name (the shell then rejects the call).
using CommandHandler = std::function<bool(shell::Shell&, shell::Call)>;
/// Called once when the loop is ready and the window exists.
using SetupHook = std::function<void(shell::Shell&)>;
/// Called for every run event, on the event-loop thread.
using RunEventHook = std::function<void(shell::Shell&, shell::RunEvent)>;
/// What the bound on the page's reloads reads the time from.
using ReloadClock = std::function<std::chrono::steady_clock::time_point()>;
/// Makes a component's commands when the shell is built, for components that need the shell
/// (its exit, its runtime) or the manifest (their settings).
using ComponentFactory = std::function<shell::ComponentCommands(shell::Shell&, const shell::Manifest&)>;

class GtkShell;
class Tray;

/// Collects what the shell is built with; `build` makes the shell from the manifest.
class Builder {
 public:
  /// A builder with the shell's own defaults: the built-in command groups and nothing else.
  static Builder default_builder();

  /// Adds a component's commands; a name already taken keeps its first handler.
  Builder& component(shell::ComponentCommands commands);
  /// Adds a component whose commands are made when the shell is built.
  Builder& component(ComponentFactory factory);
  /// The handler of the program's own commands.
  Builder& invoke_handler(CommandHandler handler);
  /// The set-up hook.
  Builder& setup(SetupHook hook);
  /// Lets a WebDriver session drive the window's web view (the test build's, never the
  /// program's): the sessions it starts get the window's own web view. Off by default.
  Builder& automation(bool allowed);
  /// The clock that the bound on the page's reloads reads, steady_clock's by default: a test's
  /// own lets a minute pass without waiting for it.
  Builder& reload_clock(ReloadClock clock);

  /// Opens the display and makes the shell; the description of the failure when there is no
  /// display or the manifest cannot be shown. Call on the thread that will run the loop.
  std::variant<std::unique_ptr<GtkShell>, std::string> build(shell::Manifest manifest);

 private:
  Builder() = default;

  std::vector<ComponentFactory> components_;
  CommandHandler command_handler_;
  SetupHook setup_;
  bool automation_ = false;
  ReloadClock reload_clock_ = [] { return std::chrono::steady_clock::now(); };
};

/// The built shell. Its runtime starts with it and stops before it is gone.
class GtkShell final : public shell::Shell {
 public:
  struct Impl;
  explicit GtkShell(std::unique_ptr<Impl> impl);
  /// Stops the runtime first: its tasks refer to the shell.
  ~GtkShell() override;

  /// The per-user roaming folder joined with the manifest's identifier, or none.
  std::optional<std::filesystem::path> app_data_dir() override;
  /// The window `main` while it is open; null for any other label.
  shell::Window* window(std::string_view label) override;
  /// Puts the tray icon up (Ayatana AppIndicator) with the manifest's window icon.
  std::optional<std::string> build_tray(shell::TraySpec spec, shell::MenuHandler handler) override;
  /// Ends the event loop with `status`; callable from any thread. The first request counts.
  void exit(int status) override;
  /// A worker of the shell's runtime, in turn.
  runtime::Executor executor() override;

  /// Runs the event loop on the calling thread: creates the window, calls the set-up hook, then
  /// the Ready event; after the loop has ended the Exit event. SIGTERM, SIGINT and SIGHUP end the
  /// loop as `exit(0)` does; from the first run on, until the shell is gone, they end the process
  /// no more. One of them that was ignored when the first run began stays ignored. Returns the
  /// exit status: the requested one, or 0 when the window was closed.
  int run(RunEventHook on_event);
  /// What the shell's end does that the user sees or that outlives the process: the window
  /// leaves the screen and the tray icon files are removed. For a process that ends right after
  /// `run` without waiting for the runtime's tasks, which the destruction would join; the tray
  /// item leaves the session bus when the process ends. Call after `run`.
  void close_for_exit();

  /// The window `main`, or null once it is closed (for tests and the built-in commands).
  [[nodiscard]] GtkWindow* main_gtk_window() const;
  /// The window's web view, or null once it is closed.
  [[nodiscard]] WebKitWebView* web_view() const;
  /// The program's tray icon once `build_tray` has put it up, else null.
  [[nodiscard]] const Tray* tray() const;
  /// A tray icon that the page made, by its id, or null (for tests).
  [[nodiscard]] const Tray* page_tray(std::string_view id) const;
  /// The address the window loads.
  [[nodiscard]] const std::string& page_url() const;
  /// How many menu nodes the page's menu commands have looked into in their walks, in all (for
  /// tests: a walk looks into each node it reaches once).
  [[nodiscard]] std::uint64_t menu_nodes_walked() const;
  /// How many bytes of script the shell has handed to the page for channel messages and events,
  /// in all (for tests: an event is handed over once, however many listen to it).
  [[nodiscard]] std::uint64_t page_script_bytes() const;
  /// Whether the page's installed menus have changes not yet shown (for tests).
  [[nodiscard]] bool menus_awaiting_showing() const;
  /// What the decoding of an image file came to (for tests: the decoding holds no main thread,
  /// and an image refused for its size never has its pixels made).
  struct ImageDecode {
    std::thread::id thread;
    bool pixels_made = false;
  };
  /// The last image file decoded for the page.
  [[nodiscard]] ImageDecode last_image_decode() const;
  /// Where the ids of the page's next resources are counted from (for tests: the ids wrap after
  /// 2^32 resources, which no test makes).
  void count_resource_ids_from(std::uint32_t rid);
  /// When the page's installed menus that changed are next shown again, in GLib's monotonic
  /// microseconds (0 or less: at the loop's next turn with nothing else to do, or none waits).
  [[nodiscard]] std::int64_t menus_shown_again_at() const;

 private:
  friend class Builder;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::gtk_shell
