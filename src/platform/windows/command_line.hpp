#pragma once
// The Windows command line of a new process. Pure, so the rule is built and tested on every
// system.

#include <span>
#include <string>
#include <string_view>

namespace tarnwick::platform::windows {

/// The command line that hands `args` to `program` one by one under the usual Windows parsing:
/// the program always in quotes; an argument quoted when it is empty or holds a space or a tab;
/// a quote inside escaped with a backslash, and the backslashes before a quote doubled.
std::string command_line(std::string_view program, std::span<const std::string> args);

}  // namespace tarnwick::platform::windows
