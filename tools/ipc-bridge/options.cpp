#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::ipc_bridge {
namespace {

constexpr int usage_error_status = 2;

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
    "accepts requests. SIGINT or SIGTERM ends it.\n\n";

using Value = std::string_view;

bool set_port(Options& o, Value v) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (error != std::errc{} || end != v.data() + v.size() || v.empty()) return false;
  o.port = port;
  return true;
}

bool set_path(std::optional<std::filesystem::path>& out, Value v) {
  if (v.empty()) return false;
  std::error_code error;
  out = std::filesystem::absolute(std::filesystem::path(v), error);
  return !error;
}

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  bool (*apply)(Options&, Value);
};

constexpr std::array<OptionSpec, 6> option_specs = {{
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

std::string usage() {
  std::string text(usage_head);
  for (const auto& spec : option_specs) {
    const auto left =
        spec.value_name.empty() ? std::string(spec.name) : fmt::format("{} {}", spec.name, spec.value_name);
    text += fmt::format("  {:<20}{}\n", left, spec.help);
  }
  return text;
}

CommandLineExit usage_error(std::string_view message) {
  return {usage_error_status, fmt::format("ipc-bridge: {}\nTry 'ipc-bridge --help'.\n", message)};
}

}  // namespace

std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-")) {
      if (options.static_dir) return usage_error(fmt::format("a second directory '{}'", arg));
      if (!set_path(options.static_dir, arg)) return usage_error(fmt::format("invalid directory '{}'", arg));
      continue;
    }
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto spec = std::ranges::find(option_specs, arg, &OptionSpec::name);
    if (spec == option_specs.end()) return usage_error(fmt::format("unknown option '{}'", arg));
    if (spec->apply == nullptr) return CommandLineExit{0, usage()};
    if (!inline_value && i + 1 == args.size()) return usage_error(fmt::format("{} needs a value", arg));
    const std::string_view value = inline_value ? *inline_value : std::string_view(args[++i]);
    if (!spec->apply(options, value))
      return usage_error(fmt::format("invalid value '{}' for {}", value, arg));
  }
  return options;
}

}  // namespace tarnwick::ipc_bridge
