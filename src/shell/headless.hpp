#pragma once
// A shell without a screen, for the tests and the tools: the window and the tray only record
// what they are asked, and the event loop waits for an exit request.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace tarnwick::shell {

/// A window that records the requests it receives, by name ("show", "set_focus").
class HeadlessWindow final : public Window {
 public:
  /// Records "show".
  void show() override;
  /// Records "set_focus".
  void set_focus() override;
  /// The recorded requests, oldest first.
  [[nodiscard]] std::vector<std::string> requests() const;

 private:
  void record(std::string request);

  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

/// The headless shell. Its runtime starts with the shell and stops before the shell is gone.
class HeadlessShell final : public Shell {
 public:
  /// A shell whose data folder is `data_dir` (none: the system cannot tell it), on a runtime of
  /// `threads` workers (0: one per hardware thread).
  explicit HeadlessShell(std::optional<std::filesystem::path> data_dir, std::size_t threads = 0);
  /// Stops the runtime first: its tasks refer to the shell.
  ~HeadlessShell() override;

  /// The folder given at construction.
  std::optional<std::filesystem::path> app_data_dir() override;
  /// The window `main` until `close_main_window`; no other window exists.
  Window* window(std::string_view label) override;
  /// Records the tray, or fails with the text set by `fail_tray`.
  std::optional<std::string> build_tray(TraySpec spec, MenuHandler handler) override;
  /// Records the status and ends `run`.
  void exit(int status) override;
  /// The shell's own runtime.
  runtime::Executor executor() override;

  /// Makes the next `build_tray` fail with `description`.
  void fail_tray(std::string description);
  /// The tray as built, if it was.
  [[nodiscard]] std::optional<TraySpec> tray() const;
  /// Delivers a click on the menu item `id` to the tray's handler, as the event loop would.
  void click(std::string_view id);
  /// The headless window `main`, also after it was closed, for looking at its requests.
  [[nodiscard]] const HeadlessWindow& main_window() const { return window_; }
  /// Closes the window `main`: the loop is asked to end, as when a user closes the last window.
  void close_main_window();
  /// The status of the first exit request, if any.
  [[nodiscard]] std::optional<int> exit_status() const;

  /// Runs the event loop on the calling thread: `setup`, then the Ready event, then waits for an
  /// exit request or the closing of the window, then delivers the remaining events; returns the
  /// exit status.
  int run(const std::function<void(Shell&)>& setup, const std::function<void(Shell&, RunEvent)>& on_event);

 private:
  std::optional<std::filesystem::path> data_dir_;
  runtime::Runtime runtime_;
  HeadlessWindow window_;

  mutable std::mutex mutex_;
  std::condition_variable exit_signal_;
  bool window_open_ = true;
  bool window_closed_by_user_ = false;
  std::optional<int> exit_status_;
  std::optional<std::string> tray_failure_;
  std::optional<TraySpec> tray_;
  MenuHandler tray_handler_;
};

}  // namespace tarnwick::shell
