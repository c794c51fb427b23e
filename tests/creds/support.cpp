/*
 * Builds a throwaway certificate authority by running the openssl program through the shell, and
 * starts the fake broker as a child process for the credential tests. A Pki value, built once in
 * test_pki's function-local static, makes two self-signed authorities and two leaf certificates
 * signed by "ca" in one TempDir that lasts until the program exits. FakeBroker gives the broker a
 * certificate, a key and a request log path inside its own TempDir, then takes the listening port
 * from the broker's first output line. requests() reads that log back, one JSON object per line.
 */
#include "support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick::creds::test {
namespace {

// Any nonzero status throws, so a missing openssl or a failed step stops the set-up at once
// instead of leaving certificate files absent.
void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep a directory path containing spaces together as one argument to cd.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A key and a certificate signed by `ca` for the subject alternative name `san`.
void issue(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
           const std::string& san) {
  write_file(dir / (name + ".ext"), "subjectAltName=" + san +
                                        "\nbasicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n");
  // The command runs inside `dir`, so the relative file names resolve there; <ca>.pem and <ca>.key
  // must already exist, which is why make_authority runs before issue.
  run_shell("cd " + quoted(dir) + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
            " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
            " >/dev/null 2>&1 && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
            ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext >/dev/null 2>&1");
}

// Self-signed P-256 certificate with an unencrypted key, written as <name>.pem and <name>.key in
// `dir`.
void make_authority(const std::filesystem::path& dir, const std::string& name) {
  run_shell("cd " + quoted(dir) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256" +
            " -nodes -days 2 -subj '/CN=Tarnwick test " + name + "' -keyout " + name + ".key -out " + name +
            ".pem >/dev/null 2>&1");
}

struct Pki {
  Pki() {
    const auto& d = dir.path();
    make_authority(d, "ca");
    make_authority(d, "other-ca");
    issue(d, "server", "ca", "IP:127.0.0.1");
    // Signed by the same authority but only for a DNS name, so it chains to ca.pem yet does not
    // match 127.0.0.1.
    issue(d, "wrong-host", "ca", "DNS:broker.example");
    files = {d / "ca.pem",     d / "other-ca.pem",   d / "server.pem",
             d / "server.key", d / "wrong-host.pem", d / "wrong-host.key"};
  }
  TempDir dir;
  TestPki files;
};

// The command line of the fake broker serving `cert` and `key` and logging to `log`, then `flags`.
std::vector<std::string> broker_command(const std::vector<std::string>& flags,
                                        const std::filesystem::path& cert, const std::filesystem::path& key,
                                        const std::filesystem::path& log) {
  // The fixed flags come first and the caller's `flags` are appended after them.
  std::vector<std::string> args{FAKE_BROKER_PATH, "--exit-with-stdin", "--cert", cert.string(),
                                "--key",          key.string(),        "--log",  log.string()};
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

// The port in the first line the broker writes.
unsigned short parse_port(const std::string& line) {
  // atoi reads the leading digits, so a first line "43121" gives 43121; a non-numeric line gives 0
  // and throws.
  const int port = std::atoi(line.c_str());
  if (port <= 0 || port > 65535) throw std::runtime_error("the fake broker did not start");
  return static_cast<unsigned short>(port);
}

}  // namespace

const TestPki& test_pki() {
  // Initialised on the first call only, so openssl runs once per test process, however many tests
  // ask for it.
  static const Pki pki;
  return pki.files;
}

// Delegating here may be the first call to test_pki, so the certificates can be created during
// this constructor.
FakeBroker::FakeBroker(const std::vector<std::string>& flags)
    : FakeBroker(flags, test_pki().server_cert, test_pki().server_key) {}

// The constructor blocks until the broker prints its first line; dir_ must be declared before
// process_ because its path is used to build process_.
FakeBroker::FakeBroker(const std::vector<std::string>& flags, const std::filesystem::path& cert,
                       const std::filesystem::path& key)
    : process_(broker_command(flags, cert, key, dir_.path() / "requests.jsonl"), {}, dir_.path(),
               tarnwick::test::ChildInput::held_open),
      port_(parse_port(process_.wait_for_line(""))) {}

FakeBroker::~FakeBroker() = default;

std::string FakeBroker::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// at("headers") throws for a logged request without a headers object; the name is looked up
// exactly as given.
std::string header_of(const nlohmann::json& request, const std::string& name) {
  const auto& headers = request.at("headers");
  return headers.contains(name) ? headers.at(name).get<std::string>() : std::string();
}

std::vector<nlohmann::json> FakeBroker::requests() const {
  std::vector<nlohmann::json> lines;
  // The whole log is reread on each call, so the result holds every request logged up to now, each
  // line parsed on its own.
  std::istringstream log(read_file(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace tarnwick::creds::test
