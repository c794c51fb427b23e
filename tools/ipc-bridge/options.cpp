/*
 * Turns the bridge's arguments into an Options value by giving the shared command-line parser a
 * table of option setters, the help text's head and a handler for the one positional argument.
 * Each setter returns whether its value was accepted. Path options are made absolute against the
 * working directory while parsing, so later changes of directory do not move them. STATIC_DIR may
 * be given once only.
 */
#include "options.hpp"

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::ipc_bridge {
namespace {

constexpr std::string_view usage_head =
    "Usage: ipc-bridge [OPTION]... [STATIC_DIR]\n"
    "Runs the program's command layer without a window and serves it over HTTP on 127.0.0.1.\n"
    "POST /ipc/COMMAND with the command's JSON argument object as the body answers\n"
    "{\"ok\":true,\"value\":ANSWER} or {\"ok\":false,\"error\":REJECTION}; an unknown command\n"
    "answers 404. Every /ipc request must carry the token printed at start in the header\n"
    "X-Tarnwick-Token. A request whose Origin header names another origin than the bridge's\n"
    "own, http://127.0.0.1:PORT, is refused with 403. With STATIC_DIR, GET serves the files\n"
    "inside it (the built front end), \"/\" being its index.html, under the page's content\n"
    "security policy. A page served so finds the token in its address: /#token=TOKEN.\n"
    "Prints \"ipc-bridge listening on http://127.0.0.1:PORT\" and \"token: TOKEN\" once it\n"
    "accepts requests. SIGINT, SIGTERM or SIGHUP ends it, unless it was started with\n"
    "that signal ignored (nohup, a background job), which it then leaves ignored.\n\n";

using Value = std::string_view;

// Accepts 0 through 65535; 0 lets the system choose a free port when the acceptor binds.
bool set_port(Options& o, Value v) { return cli::parse_number<std::uint16_t>(v, o.port, 0, UINT16_MAX); }

bool set_path(std::optional<std::filesystem::path>& out, Value v) {
  // An empty argument is refused outright, so the option fails to parse instead of naming some
  // folder.
  if (v.empty()) return false;
  std::error_code error;
  out = std::filesystem::absolute(std::filesystem::path(v), error);
  return !error;
}

// Called for the positional argument: the first fills static_dir, and a second returns a message
// naming it instead of replacing the first.
std::optional<std::string> set_static_dir(Options& o, Value v) {
  if (o.static_dir) return fmt::format("a second directory '{}'", v);
  if (!set_path(o.static_dir, v)) return fmt::format("invalid directory '{}'", v);
  return std::nullopt;
}

constexpr std::array<cli::OptionSpec<Options>, 6> option_specs = {{
    {"--port", "N", "port to listen on; 0 (the default) picks a free one", set_port},
    {"--data-dir", "DIR", "the program's data folder instead of the per-user one",
     [](Options& o, Value v) { return set_path(o.data_dir, v); }},
    {"--info-file", "PATH", "also write the two start lines to PATH (mode 0600)",
     [](Options& o, Value v) { return set_path(o.info_file, v); }},
    {"--dev-creds", "FILE", "sign in through this developer credentials file",
     [](Options& o, Value v) { return set_path(o.dev_creds, v); }},
    {"--help", "", "show this help and exit", nullptr},
    {"-h", "", "the same as --help", nullptr},
}};

constexpr cli::Program<Options> program{"ipc-bridge", usage_head, option_specs, 20, set_static_dir};

}  // namespace

std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args) {
  return cli::parse(program, args);
}

}  // namespace tarnwick::ipc_bridge
