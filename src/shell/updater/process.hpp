#pragma once
// The shell's process component: ending the program with a status, and starting it afresh.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/components.hpp"

namespace tarnwick::shell::updater {

/// The program that takes over after a restart, and the arguments after its own name.
struct Successor {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

/// What the component works with.
struct ProcessSettings {
  /// Ends the shell's event loop with the given status.
  std::function<void(int status)> exit;
  /// Ends the shell's event loop with status 0 and has `successor` started once the program's
  /// exit work is done (see `start_successor`), so that the successor finds the relay's port
  /// free and the month's count saved.
  std::function<void(Successor successor)> restart;
  /// The program that a restart starts.
  std::filesystem::path executable;
};

/// The running program's executable file, where /proc/self/exe points; after that file has been
/// replaced (by an update) the path at which the replacement now lies.
std::filesystem::path current_executable();

/// Starts `successor` with this process's environment and standard streams and no other
/// descriptor of ours; the error's text when it cannot be started.
std::optional<std::string> start_successor(const Successor& successor);

/// "plugin:process|exit" ({code}: ends the event loop with that status) and
/// "plugin:process|restart" (checks that `executable` can be started, then hands it with this
/// process's arguments to `restart`). Both answer at once, on the calling thread.
ComponentCommands process_commands(ProcessSettings settings);

}  // namespace tarnwick::shell::updater
