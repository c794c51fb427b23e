#pragma once
// The simulator's command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/options.hpp"
#include "identity.hpp"

namespace tarnwick::upstream_sim {

/// Everything one simulator run is configured with.
struct Options {
  std::uint16_t port = 0;
  std::string port_file;
  Account account{"acct", "pw"};
  std::string geo_host = "ip-api.test";
  unsigned threads = 0;
  bool allow_remote = false;
  /// Names dialled as 127.0.0.1, for clients that cannot send loopback addresses to a proxy.
  std::vector<std::string> loopback_names;
  std::uint64_t fail_first_auth = 0;
  std::optional<unsigned> refuse_status;
  bool close_without_answer = false;
  std::string early_bytes;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> status_line;
  bool same_exit = false;
  bool verbose = false;
};

/// A command line that ends the program at once: the text to print and the exit status.
using CommandLineExit = cli::CommandLineExit;

/// Reads the arguments after the program name.
std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args);

}  // namespace tarnwick::upstream_sim
