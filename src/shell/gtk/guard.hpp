#pragma once
// Callbacks that GLib calls (signal handlers, idle sources): an exception that left one would
// unwind through GLib's C frames and end the process, so it is stopped at the callback's edge.

#include <exception>
#include <string_view>

namespace tarnwick::gtk_shell {

/// Logs that `what` ended by an exception described as `error`.
void log_escaped(std::string_view what, std::string_view error) noexcept;

/// Runs `callback`; an exception that escapes it is logged as the failure of `what` and goes no
/// further.
template <class Callback>
void guard_callback(std::string_view what, Callback&& callback) noexcept {
  try {
    callback();
  } catch (const std::exception& error) {
    log_escaped(what, error.what());
  } catch (...) {
    log_escaped(what, "an unknown error");
  }
}

}  // namespace tarnwick::gtk_shell
