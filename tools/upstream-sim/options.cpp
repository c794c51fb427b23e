/*
 * Builds the simulator's command-line table and hands it to the shared `cli` parser. Each entry
 * pairs a flag, its value placeholder and help text with a setter that writes into `Options` and
 * returns false to reject the value. The numeric bounds the setters enforce are the constants at
 * the top. `--help` and `-h` carry no setter.
 */
#include "options.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tarnwick::upstream_sim {
namespace {

// The upper bound for `--threads`. Its lower bound in the table is 1, so the `Options` default of
// 0 cannot be given on the command line.
constexpr unsigned max_threads = 1024;
// Passed with `max_status` as the bounds for `--refuse`, so only three-digit statuses get through:
// "42" and "1000" are rejected.
constexpr unsigned min_status = 100;
constexpr unsigned max_status = 999;
// One hour, in milliseconds.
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

using cli::parse_number;

// Accepts any value, including an empty one.
bool set_text(std::string& field, std::string_view value) {
  field = value;
  return true;
}

// Rejects an empty value, so `--user ""` fails instead of leaving an account with no name.
bool set_name(std::string& field, std::string_view value) { return !value.empty() && set_text(field, value); }

// Switches take no value, and their callers ignore the `Value` argument.
bool set_switch(bool& field) {
  field = true;
  return true;
}

bool set_status(Options& o, std::string_view value) {
  unsigned status = 0;
  if (!parse_number(value, status, min_status, max_status)) return false;
  o.refuse_status = status;
  return true;
}

// Parses as a 64-bit count in 0..`max_delay_ms`, then converts it: "250" becomes a 250 ms pause
// before each answer.
bool set_delay(Options& o, std::string_view value) {
  std::int64_t ms = 0;
  if (!parse_number<std::int64_t>(value, ms, 0, max_delay_ms)) return false;
  o.delay = std::chrono::milliseconds(ms);
  return true;
}

// Stores even empty text. Because the field becomes engaged, an empty value still replaces the 200
// line of every tunnel answer.
bool set_status_line(Options& o, std::string_view value) {
  o.status_line = std::string(value);
  return true;
}

using Value = std::string_view;

// The array size must equal the number of entries. `--loopback-name` appends, so repeats
// accumulate; every other option overwrites, so the last one given wins.
constexpr std::array<cli::OptionSpec<Options>, 18> option_specs = {{
    {"--port", "N", "port to listen on; 0 (the default) picks a free one",
     [](Options& o, Value v) { return parse_number<std::uint16_t>(v, o.port, 0, UINT16_MAX); }},
    {"--port-file", "PATH", "also write the bound port to PATH",
     [](Options& o, Value v) { return set_name(o.port_file, v); }},
    {"--user", "ACCOUNT", "the account part of accepted user names (default acct)",
     [](Options& o, Value v) { return set_name(o.account.user, v); }},
    {"--password", "PASSWORD", "the accepted password (default pw)",
     [](Options& o, Value v) { return set_text(o.account.password, v); }},
    {"--geo-host", "HOST", "host answered as the IP-geolocation service (default ip-api.test)",
     [](Options& o, Value v) { return set_name(o.geo_host, v); }},
    {"--threads", "N", "worker threads (default: one per hardware thread)",
     [](Options& o, Value v) { return parse_number<unsigned>(v, o.threads, 1, max_threads); }},
    {"--allow-remote", "", "also dial targets outside 127.0.0.0/8, ::1 and localhost",
     [](Options& o, Value) { return set_switch(o.allow_remote); }},
    {"--loopback-name", "NAME", "dial NAME as 127.0.0.1 (may be given more than once)",
     [](Options& o, Value v) { return !v.empty() && (o.loopback_names.emplace_back(v), true); }},
    {"--fail-first-auth", "N", "answer 407 to the first N CONNECT requests, whatever their credentials",
     [](Options& o, Value v) { return parse_number<std::uint64_t>(v, o.fail_first_auth, 0, UINT64_MAX); }},
    {"--refuse", "STATUS", "answer every authorized CONNECT with STATUS and a short body", set_status},
    {"--close-without-answer", "", "read each request head, then close without a reply",
     [](Options& o, Value) { return set_switch(o.close_without_answer); }},
    {"--early-bytes", "TEXT", "send TEXT right after the 200 head of each tunnel",
     [](Options& o, Value v) { return set_text(o.early_bytes, v); }},
    {"--delay-ms", "N", "wait N milliseconds before answering each request", set_delay},
    {"--status-line", "TEXT", "send TEXT as the first line of each tunnel's answer instead of the 200 line",
     set_status_line},
    {"--same-exit", "", "give every session the same exit address",
     [](Options& o, Value) { return set_switch(o.same_exit); }},
    {"--verbose", "", "log one line per request to stderr",
     [](Options& o, Value) { return set_switch(o.verbose); }},
    {"--help", "", "show this help and exit", nullptr},
    {"-h", "", "the same as --help", nullptr},
}};

constexpr cli::Program<Options> program{"upstream-sim", usage_head, option_specs};

}  // namespace

std::variant<Options, CommandLineExit> parse_options(std::span<const char* const> args) {
  return cli::parse(program, args);
}

}  // namespace tarnwick::upstream_sim
