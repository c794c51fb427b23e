/*
 * A shell with no screen, whose window and tray only record what they are asked and whose run loop
 * blocks until an exit request or the closing of the window. One mutex guards the window flag, the
 * exit status, the tray and its handler, and exit_signal_ wakes run whenever exit or
 * close_main_window changes that state. The window keeps its own mutex for its request list.
 */
#include "shell/headless.hpp"

#include <utility>

namespace tarnwick::shell {

void HeadlessWindow::show() { record("show"); }
void HeadlessWindow::set_focus() { record("set_focus"); }

// Returns a copy made under the lock, so a caller can read it while other threads keep recording.
std::vector<std::string> HeadlessWindow::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HeadlessWindow::record(std::string request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> data_dir, std::size_t threads)
    : data_dir_(std::move(data_dir)), runtime_(threads) {}

// Tasks still running refer to the shell; they end with the runtime, before the members go.
HeadlessShell::~HeadlessShell() {
  // The runtime stops first, so no task is still running while the states are released and the
  // members are destroyed.
  runtime_.shutdown();
  release_states();
}

std::optional<std::filesystem::path> HeadlessShell::app_data_dir() { return data_dir_; }

Window* HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The window is found only by main_window_label and only until close_main_window. After that it
  // still exists and main_window still gives it, but this returns null.
  return window_open_ && label == main_window_label ? &window_ : nullptr;
}

std::optional<std::string> HeadlessShell::build_tray(TraySpec spec, MenuHandler handler) {
  std::lock_guard lock(mutex_);
  // Nothing here clears the failure, so each build_tray after fail_tray returns that text and
  // leaves the recorded tray and its handler unchanged.
  if (tray_failure_) return tray_failure_;
  tray_ = std::move(spec);
  tray_handler_ = std::move(handler);
  return std::nullopt;
}

void HeadlessShell::exit(int status) {
  std::lock_guard lock(mutex_);
  // The first status wins: exit(1) then exit(2) leaves 1. Each call still wakes run.
  if (!exit_status_) exit_status_ = status;
  exit_signal_.notify_all();
}

runtime::Executor HeadlessShell::executor() { return runtime_.executor(); }

void HeadlessShell::fail_tray(std::string description) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(description);
}

std::optional<TraySpec> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessShell::click(std::string_view id) {
  // The handler is copied under the lock and called outside it, so a handler that calls back into
  // the shell, for example exit or build_tray, does not deadlock on the same non-recursive mutex.
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = tray_handler_;
  }
  if (handler) handler(id);
}

void HeadlessShell::close_main_window() {
  std::lock_guard lock(mutex_);
  window_open_ = false;
  window_closed_by_user_ = true;
  exit_signal_.notify_all();
}

std::optional<int> HeadlessShell::exit_status() const {
  std::lock_guard lock(mutex_);
  return exit_status_;
}

int HeadlessShell::run(const std::function<void(Shell&)>& setup,
                       const std::function<void(Shell&, RunEvent)>& on_event) {
  setup(*this);
  on_event(*this, RunEvent::Ready);
  bool closed_by_user = false;
  int status = 0;
  {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and also an exit requested before the wait begins,
    // such as one made during setup or the Ready event.
    exit_signal_.wait(lock, [this] { return exit_status_ || window_closed_by_user_; });
    // An exit request outranks a closed window: when both happened, ExitRequested is not sent and
    // the status is the requested one. A close alone returns 0.
    closed_by_user = !exit_status_;
    status = exit_status_.value_or(0);
  }
  // The events are delivered after the lock is released, so handlers may call exit or the other
  // locked members.
  if (closed_by_user) on_event(*this, RunEvent::ExitRequested);
  on_event(*this, RunEvent::Exit);
  return status;
}

}  // namespace tarnwick::shell
