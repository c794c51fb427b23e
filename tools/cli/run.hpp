#pragma once
// A tool's start, the same for every tool: the command line read, then the tool run with it.

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "cli/options.hpp"

namespace tarnwick::cli {

/// Ends the tool as its command line says (help on the standard output, a refusal on the standard
/// error) or runs it with the options read. An exception that `run` lets out is printed as
/// "<program>: <what>" and ends the tool with `failure_status`.
template <typename Options, typename Run>
int run_tool(std::string_view program, std::variant<Options, CommandLineExit> parsed, int failure_status,
             Run&& run) {
  if (const auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
    return exit->status;
  }
  try {
    return std::forward<Run>(run)(std::get<Options>(std::move(parsed)));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", program, e.what());
    return failure_status;
  }
}

}  // namespace tarnwick::cli
