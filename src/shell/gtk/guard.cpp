/*
 * Writes the failure of a guarded GLib callback to the shell's error log at error level.
 */
#include "shell/gtk/guard.hpp"

#include "logging/log.hpp"

namespace tarnwick::gtk_shell {

void log_escaped(std::string_view what, std::string_view error) noexcept {
  logging::log(logging::Level::Error, "tarnwick::shell", {}, "{} failed: {}", what, error);
}

}  // namespace tarnwick::gtk_shell
