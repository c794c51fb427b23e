#pragma once
// The shell's process component: ending the program with a status, and starting it afresh.

#include <filesystem>
#include <functional>

#include "shell/components.hpp"

namespace tarnwick::shell::updater {

/// What the component works with.
struct ProcessSettings {
  /// Ends the shell's event loop with the given status.
  std::function<void(int status)> exit;
  /// The program that a restart starts.
  std::filesystem::path executable;
};

/// The running program's executable file, where /proc/self/exe points; after that file has been
/// replaced (by an update) the path at which the replacement now lies.
std::filesystem::path current_executable();

/// "plugin:process|exit" ({code}: ends the event loop with that status) and
/// "plugin:process|restart" (starts `executable` with this process's arguments and environment,
/// then ends the event loop with status 0). Both answer at once, on the calling thread.
ComponentCommands process_commands(ProcessSettings settings);

}  // namespace tarnwick::shell::updater
