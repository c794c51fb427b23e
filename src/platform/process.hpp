#pragma once
// Starting programs that live on their own.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace tarnwick::platform {

/// Starts `program` (run as given, never through a shell or a search path) with `args` after its
/// own name, as a process that outlives this one and is never waited for by the caller. It keeps
/// this process's environment, working directory and standard streams and nothing else.
/// Returns the system's error when the program could not be started.
std::error_code start_detached(const std::filesystem::path& program, std::span<const std::string> args);

/// Raises this process's soft limit of open files to its hard one, as a program that relays
/// connections does: each tunnel holds two descriptors, and the desktop's usual soft limit of
/// 1,024 is soon reached. A limit that cannot be raised stays as it was; where the system has no
/// such limit, nothing is done.
void raise_open_file_limit() noexcept;

/// The processors this process may run on: its affinity set, which `taskset`, a container or a
/// job object makes smaller than the machine's. At least 1.
[[nodiscard]] std::size_t usable_processors() noexcept;

}  // namespace tarnwick::platform
