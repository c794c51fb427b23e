/*
 * Formats the reader's output: one padded help line per option, and a refusal that names the
 * program, with status 2.
 */
#include "cli/options.hpp"

#include <fmt/format.h>

namespace tarnwick::cli {

std::string help_line(std::string_view name, std::string_view value_name, std::string_view help,
                      std::size_t column) {
  const auto left = value_name.empty() ? std::string(name) : fmt::format("{} {}", name, value_name);
  // E.g. left "--port N" with column 26 gets 18 spaces of padding; a longer left side is not cut,
  // and help follows it directly.
  return fmt::format("  {:<{}}{}\n", left, column, help);
}

CommandLineExit usage_error(std::string_view program, std::string_view message) {
  return {usage_error_status, fmt::format("{0}: {1}\nTry '{0} --help'.\n", program, message)};
}

}  // namespace tarnwick::cli
