#pragma once
// The bridge's command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "cli/options.hpp"

namespace tarnwick::ipc_bridge {

/// Everything one bridge run is configured with.
struct Options {
  std::uint16_t port = 0;
  /// The data folder the program is told; none: the per-user folder.
  std::optional<std::filesystem::path> data_dir;
  /// Where the listening and token lines are written as well; none: standard output only.
  std::optional<std::filesystem::path> info_file;
  /// A developer credentials file that signs in instead of the usual credential source.
  std::optional<std::filesystem::path> dev_creds;
  /// The directory of static files served to GET; none: no files are served.
  std::optional<std::filesystem::path> static_dir;
};

/// A command line that ends the program at once: the text to print and the exit status.
using CommandLineExit = cli::CommandLineExit;

/// Reads the arguments after the program name.
std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args);

}  // namespace tarnwick::ipc_bridge
