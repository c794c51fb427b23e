// fake-broker: an HTTPS stand-in for the credential broker, on 127.0.0.1 only.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/ssl/context.hpp>

#include "scenario.hpp"
#include "server.hpp"

namespace {

using tarnwick::fake_broker::Answer;
using tarnwick::fake_broker::Scenario;

constexpr std::string_view usage = R"(usage: fake-broker --cert FILE --key FILE [options]

Serves POST /api/creds, GET /api/health, the update manifest GET /latest.json and
an update package GET /package over HTTPS on 127.0.0.1 and prints the port on the
first line of standard output. Options are applied in the order given.

  --cert FILE              server certificate chain (PEM)
  --key FILE               private key of the certificate (PEM)
  --port N                 port to bind (default 0: any free port)
  --scenario FILE          JSON object with "creds", "health" and "update" answers
                           ({"status", "body", "delay_ms", "stall_ms", "gather",
                           "interim"})
                           and an optional "account" ({"username", "password"})
  --creds-status N         status of the sign-in answer (default 200)
  --creds-body TEXT        body of the sign-in answer (default: a set of credentials)
  --creds-delay-ms N       wait before answering a sign-in
  --creds-stall-ms N       wait after the head and half of the body of a sign-in answer
  --creds-gather N         hold sign-in answers until N sign-ins have arrived
  --creds-interim N        send an interim head of status N (1xx) before the answer
  --health-status N        status of the health answer (default 200)
  --health-body TEXT       body of the health answer (default {"configured":true})
  --health-delay-ms N      as for the sign-in
  --health-stall-ms N      as for the sign-in
  --health-gather N        as for the sign-in
  --health-interim N       as for the sign-in
  --update-status N        status of the update manifest's answer (default 204: no
                           update)
  --update-body TEXT       body of the update manifest; each {origin} in it becomes
                           https://127.0.0.1:<port>, so that it can name /package
  --update-delay-ms N      as for the sign-in (also -stall-ms, -gather, -interim)
  --package FILE           serve the bytes of FILE at /package (404 without it);
                           GET /moved/<path> always redirects (302) to /<path>
  --package-stall-ms N     as for the sign-in (also -delay-ms)
  --account-username TEXT  with --account-password: sign-ins must post this login
  --account-password TEXT  (a malformed body gets 400, a wrong login 401)
  --log FILE               append each request as a JSON line before answering it
  --exit-with-stdin        end when standard input closes (so a test's broker cannot
                           outlive the test)
  --help                   show this text
)";

struct Options {
  std::string cert;
  std::string key;
  unsigned short port = 0;
  std::optional<std::filesystem::path> log;
  bool exit_with_stdin = false;
  Scenario scenario = tarnwick::fake_broker::default_scenario();
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long number(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  long n = -1;
  try {
    n = std::stol(text, &used);
  } catch (const std::exception&) {
  }
  if (n < 0 || used != text.size()) throw std::runtime_error(flag + " needs a number");
  return n;
}

// Applies "--creds-…" or "--health-…"; false when the flag is neither.
bool apply_answer_flag(Answer& answer, std::string_view field, const std::string& flag,
                       const std::string& value) {
  if (field == "status") {
    answer.status = static_cast<int>(number(flag, value));
  } else if (field == "body") {
    answer.body = value;
  } else if (field == "delay-ms") {
    answer.delay = std::chrono::milliseconds(number(flag, value));
  } else if (field == "stall-ms") {
    answer.stall = std::chrono::milliseconds(number(flag, value));
  } else if (field == "gather") {
    answer.gather = static_cast<std::size_t>(number(flag, value));
  } else if (field == "interim") {
    answer.interim = static_cast<int>(number(flag, value));
  } else {
    return false;
  }
  return true;
}

void apply_flag(Options& o, const std::string& flag, const std::string& value) {
  const std::string_view f = flag;
  if (f.starts_with("--creds-") && apply_answer_flag(o.scenario.creds, f.substr(8), flag, value))
    return;
  if (f.starts_with("--health-") && apply_answer_flag(o.scenario.health, f.substr(9), flag, value))
    return;
  if (f.starts_with("--update-") && apply_answer_flag(o.scenario.update, f.substr(9), flag, value))
    return;
  if (f.starts_with("--package-") && apply_answer_flag(o.scenario.package, f.substr(10), flag, value))
    return;
  if (f == "--cert") {
    o.cert = value;
  } else if (f == "--key") {
    o.key = value;
  } else if (f == "--port") {
    const long port = number(flag, value);
    if (port > 65535) throw std::runtime_error("--port needs a port number");
    o.port = static_cast<unsigned short>(port);
  } else if (f == "--scenario") {
    tarnwick::fake_broker::apply_scenario_text(o.scenario, read_file(value));
  } else if (f == "--account-username") {
    if (!o.scenario.account) o.scenario.account.emplace();
    o.scenario.account->username = value;
  } else if (f == "--account-password") {
    if (!o.scenario.account) o.scenario.account.emplace();
    o.scenario.account->password = value;
  } else if (f == "--package") {
    o.scenario.package.status = 200;
    o.scenario.package.body = read_file(value);
  } else if (f == "--log") {
    o.log = value;
  } else {
    throw std::runtime_error("unknown option " + flag);
  }
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--exit-with-stdin") {
      o.exit_with_stdin = true;
      ++i;
      continue;
    }
    if (i + 1 == args.size()) throw std::runtime_error(args[i] + " needs a value");
    apply_flag(o, args[i], args[i + 1]);
    i += 2;
  }
  if (o.cert.empty() || o.key.empty()) throw std::runtime_error("--cert and --key are required");
  return o;
}

// Stops the io_context when standard input reaches its end, if asked to.
class StdinWatch {
 public:
  StdinWatch(asio::io_context& io, bool enabled) : io_(io) {
    if (!enabled) return;
    input_.emplace(io, ::dup(STDIN_FILENO));
    read_next();
  }

 private:
  void read_next() {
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

int run(Options o) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(o.cert);
  tls.use_private_key_file(o.key, asio::ssl::context::pem);
  asio::io_context io(1);
  tarnwick::fake_broker::Server server(io, tls, std::move(o.scenario), o.log, o.port);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  StdinWatch watch(io, o.exit_with_stdin);
  server.start();
  std::cout << server.port() << std::endl;
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << usage;
      return 0;
    }
  }
  try {
    return run(parse_options(args));
  } catch (const std::exception& e) {
    std::cerr << "fake-broker: " << e.what() << "\n" << usage;
    return 2;
  }
}
