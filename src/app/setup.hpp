#pragma once
// The set-up hook: the program's first own code, run once when the shell's event loop is ready.

#include "shell/shell.hpp"

namespace tarnwick::app {

/// Settles the data and log directories, starts logging, reads the settings and the month's
/// byte count, chooses the credential source, registers the application state with the shell
/// and puts the tray up. Never fails: whatever cannot be had is done without.
void setup_app(shell::Shell& shell);

}  // namespace tarnwick::app
