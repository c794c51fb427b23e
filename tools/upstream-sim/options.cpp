#include "options.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::upstream_sim {
namespace {

constexpr int usage_error_status = 2;
constexpr unsigned max_threads = 1024;
constexpr unsigned min_status = 100;
constexpr unsigned max_status = 999;
constexpr std::int64_t max_delay_ms = 3'600'000;

constexpr std::string_view usage_head =
    "Usage: upstream-sim [OPTION]...\n"
    "Simulates the residential proxy service on 127.0.0.1: CONNECT tunnels and absolute-form\n"
    "HTTP requests, authenticated with Proxy-Authorization Basic credentials whose user name is\n"
    "ACCOUNT-COUNTRY-GEO-SESSION (COUNTRY and GEO may be empty; SESSION is six digits or\n"
    "\"rotate\"). Each session leaves through a stable simulated exit address; \"rotate\" gets a\n"
    "new one per connection. Requests for the geolocation host are answered here:\n"
    "GET /json/?fields=query,city,regionName,country reports the exit address and its place.\n"
    "Prints \"upstream-sim listening on 127.0.0.1:PORT\" once it accepts connections.\n\n";

template <typename Number>
bool parse_number(std::string_view text, Number& out, Number min, Number max) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) return false;
  out = value;
  return true;
}

struct OptionSpec {
  std::string_view name;
  std::string_view value_name;
  std::string_view help;
  bool (*apply)(Options&, std::string_view);
};

constexpr std::array<OptionSpec, 17> option_specs = {{
    {"--port", "N", "port to listen on; 0 (the default) picks a free one",
     [](Options& o, std::string_view v) { return parse_number<std::uint16_t>(v, o.port, 0, 65535); }},
    {"--port-file", "PATH", "also write the bound port to PATH",
     [](Options& o, std::string_view v) { return o.port_file = v, !v.empty(); }},
    {"--user", "ACCOUNT", "the account part of accepted user names (default acct)",
     [](Options& o, std::string_view v) { return o.account.user = v, !v.empty(); }},
    {"--password", "PASSWORD", "the accepted password (default pw)",
     [](Options& o, std::string_view v) { return o.account.password = v, true; }},
    {"--geo-host", "HOST", "host answered as the IP-geolocation service (default ip-api.test)",
     [](Options& o, std::string_view v) { return o.geo_host = v, !v.empty(); }},
    {"--threads", "N", "worker threads (default: one per hardware thread)",
     [](Options& o, std::string_view v) { return parse_number<unsigned>(v, o.threads, 1, max_threads); }},
    {"--allow-remote", "", "also dial targets outside 127.0.0.0/8, ::1 and localhost",
     [](Options& o, std::string_view) { return o.allow_remote = true; }},
    {"--fail-first-auth", "N", "answer 407 to the first N CONNECT requests, whatever their credentials",
     [](Options& o, std::string_view v) {
       return parse_number<std::uint64_t>(v, o.fail_first_auth, 0, UINT64_MAX);
     }},
    {"--refuse", "STATUS", "answer every authorized CONNECT with STATUS and a short body",
     [](Options& o, std::string_view v) {
       unsigned status = 0;
       return parse_number(v, status, min_status, max_status) && (o.refuse_status = status, true);
     }},
    {"--close-without-answer", "", "read each request head, then close without a reply",
     [](Options& o, std::string_view) { return o.close_without_answer = true; }},
    {"--early-bytes", "TEXT", "send TEXT right after the 200 head of each tunnel",
     [](Options& o, std::string_view v) { return o.early_bytes = v, true; }},
    {"--delay-ms", "N", "wait N milliseconds before answering each request",
     [](Options& o, std::string_view v) {
       std::int64_t ms = 0;
       return parse_number<std::int64_t>(v, ms, 0, max_delay_ms) && (o.delay = std::chrono::milliseconds(ms), true);
     }},
    {"--status-line", "TEXT", "send TEXT as the first line of each tunnel's answer instead of the 200 line",
     [](Options& o, std::string_view v) { return o.status_line = std::string(v), true; }},
    {"--same-exit", "", "give every session the same exit address",
     [](Options& o, std::string_view) { return o.same_exit = true; }},
    {"--verbose", "", "log one line per request to stderr",
     [](Options& o, std::string_view) { return o.verbose = true; }},
    {"--help", "", "show this help and exit", nullptr},
    {"-h", "", "the same as --help", nullptr},
}};

std::string usage() {
  std::string text(usage_head);
  for (const auto& spec : option_specs) {
    const auto left = spec.value_name.empty() ? std::string(spec.name)
                                              : fmt::format("{} {}", spec.name, spec.value_name);
    text += fmt::format("  {:<26}{}\n", left, spec.help);
  }
  return text;
}

CommandLineExit usage_error(std::string_view message) {
  return {usage_error_status, fmt::format("upstream-sim: {}\nTry 'upstream-sim --help'.\n", message)};
}

}  // namespace

std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const auto spec = std::ranges::find(option_specs, arg, &OptionSpec::name);
    if (spec == option_specs.end()) return usage_error(fmt::format("unknown option '{}'", arg));
    if (spec->apply == nullptr) return CommandLineExit{0, usage()};
    std::string_view value;
    if (!spec->value_name.empty()) {
      if (!inline_value && i + 1 == args.size()) return usage_error(fmt::format("{} needs a value", arg));
      value = inline_value ? *inline_value : std::string_view(args[++i]);
    } else if (inline_value) {
      return usage_error(fmt::format("{} takes no value", arg));
    }
    if (!spec->apply(options, value)) return usage_error(fmt::format("invalid value '{}' for {}", value, arg));
  }
  return options;
}

}  // namespace tarnwick::upstream_sim
