#pragma once
// The inside of the GTK shell, shared by its parts: the window and loop, the page's script
// interface, the asset scheme, the tray and the built-in commands.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include "runtime/runtime.hpp"
#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/main_queue.hpp"
#include "shell/gtk/tray.hpp"

namespace tarnwick::gtk_shell {

/// The window `main` as the program's hooks see it.
class MainWindow final : public shell::Window {
 public:
  explicit MainWindow(GtkShell::Impl& impl) : impl_(impl) {}
  void show() override;
  void set_focus() override;

 private:
  GtkShell::Impl& impl_;
};

/// How often the page is loaded again after its web process ended: only once the reload before
/// has committed, and at most max_reloads times in window_seconds; past that the view is left.
/// The bound is on a burst: after window_seconds without a reload the budget is whole again,
/// whatever was refused, so that a reload that never committed (its development server was
/// down) says nothing of a process that ends an hour later.
///
/// A view that is left has no page, and so no web process to end, until something loads it
/// again (a driver's session in a test build, say). The end of a process started so within the
/// window of the refusal is refused too, with no second error line: it is the same burst. After
/// the window it is a new one and has the whole budget, as the first end had.
class ReloadBudget {
 public:
  static constexpr std::size_t max_reloads = 3;
  static constexpr int window_seconds = 60;

  enum class Verdict {
    reload,
    /// The reload before ended with its process before it committed.
    not_committed,
    /// max_reloads already in the window.
    too_often,
    /// Refused before, within the window.
    given_up,
  };

  /// Whether to reload now; a reload allowed is counted.
  Verdict take(std::chrono::steady_clock::time_point now);
  /// A load of the view has committed.
  void committed() { awaiting_commit_ = false; }

 private:
  /// The reloads within the window, the last of them last.
  std::vector<std::chrono::steady_clock::time_point> recent_;
  /// Whether the last reload has not committed yet.
  bool awaiting_commit_ = false;
  bool given_up_ = false;
};

/// The watches that make SIGTERM, SIGINT and SIGHUP end the loop as Quit does. They stay for
/// the shell's whole life, the exit work after the loop included: a signal then is caught and
/// dropped instead of ending the process halfway through it. Going, they give the signals their
/// default action back. A signal that the process was started with ignored (under `nohup`, as a
/// background job) is not watched: it stays ignored, as whoever started the program asked.
class EndingSignals {
 public:
  EndingSignals() = default;
  ~EndingSignals();
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;

  /// Watches the signals for `impl`, once.
  void watch(GtkShell::Impl& impl);

 private:
  std::vector<guint> sources_;
  bool watched_ = false;
};

struct GtkShell::Impl {
  explicit Impl(shell::Manifest spec) : manifest(std::move(spec)), window_handle(*this) {}

  GtkShell* self = nullptr;
  shell::Manifest manifest;
  /// What the window loads, the origin (scheme://host[:port]) the script interface serves, and
  /// the address pattern its script is injected by.
  std::string page_url;
  std::string page_origin;
  std::string page_pattern;
  std::thread::id main_thread;

  std::unique_ptr<runtime::Runtime> runtime;
  std::shared_ptr<MainQueue> queue = MainQueue::create();

  shell::ComponentCommands components;
  builtins::Table builtins;
  builtins::State builtin_state;
  CommandHandler command_handler;
  SetupHook setup;
  RunEventHook on_event;
  /// Whether WebDriver sessions may drive the web view.
  bool automation = false;

  GtkWindow* window = nullptr;
  GtkBox* content = nullptr;
  WebKitWebView* view = nullptr;
  MainWindow window_handle;
  /// Counts the page's loads: a channel belongs to the page that made it, so the messages of a
  /// page that is gone are dropped instead of reaching a channel of the next one by its id.
  std::atomic<std::uint64_t> page_generation{0};
  /// The bytes of script handed to the page for channel messages and events, in all.
  std::uint64_t page_script_bytes = 0;
  /// The origin of the document the view has committed, and whether a load has started that has
  /// not committed yet. The script interface serves the committed document alone: the address of
  /// a load in progress names a page that is not yet the one posting.
  std::string committed_origin;
  bool navigation_pending = false;
  ReloadBudget reloads;
  /// What `reloads` is given the time from.
  ReloadClock reload_clock;
  /// The manifest's window icon, or null when it has none.
  GdkPixbuf* icon = nullptr;
  /// A directory of ours in the temporary directory, for the tray icons' image files.
  std::string icon_dir;
  std::unique_ptr<Tray> tray;

  GMainLoop* loop = nullptr;
  bool loop_running = false;
  EndingSignals ending_signals;
  bool tearing_down = false;
  std::optional<int> exit_status;

  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  /// Whether the loop has been asked to end or the shell is going.
  [[nodiscard]] bool ending() const { return exit_status.has_value() || tearing_down; }
  /// Ends the loop with `status` (the first request counts); on the main thread.
  void request_exit(int status);
  /// Creates the window `main` with its web view and starts loading the page.
  void create_window();
  /// The directory for tray icon files, made on first use; empty when it cannot be made.
  const std::string& tray_icon_dir();
  /// Destroys the window `main` if it is open and sends that to the display server; the loop
  /// has ended. Set `tearing_down` first: the window's end then requests no exit.
  void destroy_window();
  /// Removes the tray icon files' directory, if one was made.
  void remove_tray_icon_dir();
};

}  // namespace tarnwick::gtk_shell
