// fake-broker: an HTTPS stand-in for the credential broker, on 127.0.0.1 only.

#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>
#include <unistd.h>

#include "cli/options.hpp"
#include "cli/run.hpp"
#include "scenario.hpp"
#include "server.hpp"

namespace {

using tarnwick::fake_broker::Answer;
using tarnwick::fake_broker::Scenario;

// Printed above the option lines that usage() builds from option_specs; the trailing blank line
// separates the two.
constexpr std::string_view usage_head = R"(Usage: fake-broker --cert FILE --key FILE [OPTION]...
Serves POST /api/creds, GET /api/health, the update manifest GET /latest.json and
an update package GET /package over HTTPS on 127.0.0.1 and prints the port on the
first line of standard output. Options are applied in the order given. A scenario
file is a JSON object with "creds", "health" and "update" answers ({"status",
"body", "delay_ms", "stall_ms", "gather", "interim"}) and an optional "account"
({"username", "password"}). With --account-username and --account-password,
sign-ins must post this login (a malformed body gets 400, a wrong login 401).
Each {origin} in the update manifest's body becomes https://127.0.0.1:<port>, so
that it can name /package; GET /moved/<path> always redirects (302) to /<path>.

)";

// Upper bound for every numeric option but --port; it fits in an int, so parse_number<int> can
// hold any accepted value.
constexpr long max_number = 1'000'000'000;

// Starts from the default scenario, which options and scenario files overwrite field by field in
// the order they are given, so a later option wins over an earlier one.
struct Options {
  std::string cert;
  std::string key;
  unsigned short port = 0;
  std::optional<std::filesystem::path> log;
  bool exit_with_stdin = false;
  Scenario scenario = tarnwick::fake_broker::default_scenario();
};

using Value = std::string_view;

// Reads the whole file as bytes; only a file that cannot be opened gives nothing, while an empty
// file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Overloads chosen by the type of the field that set_answer names, so one template serves status,
// delay, body and the rest; numbers must lie within 0 to max_number, while text fields take any
// value, empty included.
bool set_number(Value v, int& out) { return tarnwick::cli::parse_number<int>(v, out, 0, max_number); }
bool set_number(Value v, std::size_t& out) {
  return tarnwick::cli::parse_number<std::size_t>(v, out, 0, max_number);
}
// Delays and stalls are whole milliseconds, e.g. "250" becomes 250 ms, while "2.5" (text left
// over) and "-1" (below 0) are refused.
bool set_number(Value v, std::chrono::milliseconds& out) {
  long ms = 0;
  if (!tarnwick::cli::parse_number<long>(v, ms, 0, max_number)) return false;
  out = std::chrono::milliseconds(ms);
  return true;
}
bool set_number(Value v, std::string& out) {
  out = v;
  return true;
}

// "--<answer>-<field>": one field of one endpoint's answer.
template <Answer Scenario::*Which, auto Field>
bool set_answer(Options& o, Value v) {
  return set_number(v, (o.scenario.*Which).*Field);
}

bool set_text(std::string& field, Value v) {
  field = v;
  return true;
}

// Created on the first --account-username or --account-password, so giving just one leaves the
// other at Account's default.
tarnwick::fake_broker::Account& account(Options& o) {
  if (!o.scenario.account) o.scenario.account.emplace();
  return *o.scenario.account;
}

// An unreadable file or any exception from applying its text returns false, which parse turns into
// an invalid-value refusal that ends the program, so a partly applied scenario is never served.
bool set_scenario(Options& o, Value v) {
  const auto text = read_file(std::filesystem::path(v));
  if (!text) return false;
  try {
    tarnwick::fake_broker::apply_scenario_text(o.scenario, *text);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Sets status 200 with the file's bytes as body; a later --package-status or --package-body still
// overrides them, since options apply in order.
bool set_package(Options& o, Value v) {
  auto bytes = read_file(std::filesystem::path(v));
  if (!bytes) return false;
  o.scenario.package.status = 200;
  o.scenario.package.body = std::move(*bytes);
  return true;
}

using Spec = tarnwick::cli::OptionSpec<Options>;

// Help lists options in this order, and parse uses the last entry whose name matches; the two
// entries without an apply function, --help and -h, make parse return the help text with status 0.
constexpr std::array option_specs = {
    Spec{"--cert", "FILE", "server certificate chain (PEM)",
         [](Options& o, Value v) { return set_text(o.cert, v); }},
    Spec{"--key", "FILE", "private key of the certificate (PEM)",
         [](Options& o, Value v) { return set_text(o.key, v); }},
    Spec{
        "--port", "N", "port to bind (default 0: any free port)",
        [](Options& o, Value v) { return tarnwick::cli::parse_number<unsigned short>(v, o.port, 0, 65535); }},
    Spec{"--scenario", "FILE", "apply the answers of a scenario file", set_scenario},
    Spec{"--creds-status", "N", "status of the sign-in answer (default 200)",
         set_answer<&Scenario::creds, &Answer::status>},
    Spec{"--creds-body", "TEXT", "body of the sign-in answer (default: a set of credentials)",
         set_answer<&Scenario::creds, &Answer::body>},
    Spec{"--creds-delay-ms", "N", "wait before answering a sign-in",
         set_answer<&Scenario::creds, &Answer::delay>},
    Spec{"--creds-stall-ms", "N", "wait after the head and half of the body of a sign-in answer",
         set_answer<&Scenario::creds, &Answer::stall>},
    Spec{"--creds-gather", "N", "hold sign-in answers until N sign-ins have arrived",
         set_answer<&Scenario::creds, &Answer::gather>},
    Spec{"--creds-interim", "N", "send an interim head of status N (1xx) before the answer",
         set_answer<&Scenario::creds, &Answer::interim>},
    Spec{"--health-status", "N", "status of the health answer (default 200)",
         set_answer<&Scenario::health, &Answer::status>},
    Spec{"--health-body", "TEXT", "body of the health answer (default {\"configured\":true})",
         set_answer<&Scenario::health, &Answer::body>},
    Spec{"--health-delay-ms", "N", "as for the sign-in", set_answer<&Scenario::health, &Answer::delay>},
    Spec{"--health-stall-ms", "N", "as for the sign-in", set_answer<&Scenario::health, &Answer::stall>},
    Spec{"--health-gather", "N", "as for the sign-in", set_answer<&Scenario::health, &Answer::gather>},
    Spec{"--health-interim", "N", "as for the sign-in", set_answer<&Scenario::health, &Answer::interim>},
    Spec{"--update-status", "N", "status of the update manifest's answer (default 204: no update)",
         set_answer<&Scenario::update, &Answer::status>},
    Spec{"--update-body", "TEXT", "body of the update manifest",
         set_answer<&Scenario::update, &Answer::body>},
    Spec{"--update-delay-ms", "N", "as for the sign-in", set_answer<&Scenario::update, &Answer::delay>},
    Spec{"--update-stall-ms", "N", "as for the sign-in", set_answer<&Scenario::update, &Answer::stall>},
    Spec{"--update-gather", "N", "as for the sign-in", set_answer<&Scenario::update, &Answer::gather>},
    Spec{"--update-interim", "N", "as for the sign-in", set_answer<&Scenario::update, &Answer::interim>},
    Spec{"--package", "FILE", "serve the bytes of FILE at /package (404 without it)", set_package},
    Spec{"--package-status", "N", "as for the sign-in", set_answer<&Scenario::package, &Answer::status>},
    Spec{"--package-body", "TEXT", "as for the sign-in", set_answer<&Scenario::package, &Answer::body>},
    Spec{"--package-delay-ms", "N", "as for the sign-in", set_answer<&Scenario::package, &Answer::delay>},
    Spec{"--package-stall-ms", "N", "as for the sign-in", set_answer<&Scenario::package, &Answer::stall>},
    Spec{"--package-gather", "N", "as for the sign-in", set_answer<&Scenario::package, &Answer::gather>},
    Spec{"--package-interim", "N", "as for the sign-in", set_answer<&Scenario::package, &Answer::interim>},
    Spec{"--package-unannounced", "", "send the package without its length, closing the connection after it",
         [](Options& o, Value) {
           // A switch: parse refuses --package-unannounced=VALUE, and the lambda ignores the empty
           // value it receives.
           o.scenario.package.announce_length = false;
           return true;
         }},
    Spec{"--account-username", "TEXT", "sign-ins must post this user name",
         [](Options& o, Value v) { return set_text(account(o).username, v); }},
    Spec{"--account-password", "TEXT", "sign-ins must post this password",
         [](Options& o, Value v) { return set_text(account(o).password, v); }},
    Spec{"--log", "FILE", "append each request as a JSON line before answering it",
         [](Options& o, Value v) { return !v.empty() && (o.log = std::filesystem::path(v), true); }},
    Spec{"--exit-with-stdin", "",
         "end when standard input closes (so a test's broker cannot outlive the test)",
         [](Options& o, Value) { return o.exit_with_stdin = true; }},
    Spec{"--help", "", "show this help and exit", nullptr},
    Spec{"-h", "", "the same as --help", nullptr},
};

// With no positional handler, a plain argument is looked up as an option name and refused as
// unknown; the help column keeps its default width of 26.
constexpr tarnwick::cli::Program<Options> program{"fake-broker", usage_head, option_specs};

// Stops the io_context when standard input reaches its end, if asked to.
class StdinWatch {
 public:
  // The descriptor wraps a duplicate of standard input, so closing it when the watch ends leaves
  // descriptor 0 itself open; with the watch disabled nothing is read.
  StdinWatch(asio::io_context& io, bool enabled) : io_(io) {
    if (!enabled) return;
    input_.emplace(io, ::dup(STDIN_FILENO));
    read_next();
  }

 private:
  // Reads one byte at a time into byte_ and discards it; any error, end of file included, stops
  // the io_context, and otherwise the next read is queued.
  void read_next() {
    // The handler captures this, so the watch must live until io.run returns, as it does in run.
    input_->async_read_some(asio::buffer(&byte_, 1), [this](const asio::error_code& ec, std::size_t) {
      if (ec) {
        io_.stop();
      } else {
        read_next();
      }
    });
  }

  asio::io_context& io_;
  std::optional<asio::posix::stream_descriptor> input_;
  char byte_ = 0;
};

// The table has no notion of a required option, so they are checked here; the refusal has the same
// text and status as one from parse.
int run(Options o) {
  if (o.cert.empty() || o.key.empty()) {
    std::cerr << tarnwick::cli::usage_error(program.name, "--cert and --key are required").text;
    return tarnwick::cli::usage_error_status;
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(o.cert);
  tls.use_private_key_file(o.key, asio::ssl::context::pem);
  asio::io_context io(1);
  tarnwick::fake_broker::Server server(io, tls, std::move(o.scenario), o.log, o.port);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  StdinWatch watch(io, o.exit_with_stdin);
  server.start();
  // std::endl flushes, so a parent reading a pipe gets the port line at once rather than when the
  // buffer fills.
  std::cout << server.port() << std::endl;
  // Returns once SIGINT, SIGTERM or, with --exit-with-stdin, the end of standard input stops the
  // context, or when no work is left.
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0]; each option with a value may also be written --name=value.
  auto parsed = tarnwick::cli::parse(program, std::span<const char* const>(argv + 1, argv + argc));
  // An exception escaping run, such as from a missing certificate or key file, ends the tool with
  // status 2, the same as a usage error.
  return tarnwick::cli::run_tool(program.name, std::move(parsed), tarnwick::cli::usage_error_status, run);
}
