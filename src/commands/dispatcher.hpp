#pragma once
// The command dispatcher: finds a command by its exact name and runs it as a task of its own.

#include <span>
#include <string_view>

#include "commands/handlers.hpp"
#include "shell/shell.hpp"

namespace tarnwick::commands {

/// One entry of the command table.
struct Command {
  std::string_view name;
  Handler handler;
};

/// Every command, in the table's order.
std::span<const Command> command_table();

/// The handler named `name` exactly (byte for byte, case significant), or null.
Handler find_command(std::string_view name);

/// Runs on the event-loop thread: for a known name, spawns the call on the shell's runtime and
/// returns true at once; for any other name drops the call and returns false (the shell then
/// rejects it). The answer arrives later through the call's `respond`, from a runtime worker.
bool dispatch(shell::Shell& shell, shell::Call call);

}  // namespace tarnwick::commands
