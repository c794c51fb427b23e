#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarnwick::creds::test {
namespace {

void run_shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A key and a certificate signed by `ca` for the subject alternative name `san`.
void issue(const std::filesystem::path& dir, const std::string& name, const std::string& ca,
           const std::string& san) {
  write_file(dir / (name + ".ext"), "subjectAltName=" + san +
                                        "\nbasicConstraints=CA:FALSE\n"
                                        "extendedKeyUsage=serverAuth\n");
  run_shell("cd " + quoted(dir) + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
            " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + name +
            " >/dev/null 2>&1 && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " +
            ca + ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name +
            ".ext >/dev/null 2>&1");
}

void make_authority(const std::filesystem::path& dir, const std::string& name) {
  run_shell("cd " + quoted(dir) + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256" +
            " -nodes -days 2 -subj '/CN=Tarnwick test " + name + "' -keyout " + name +
            ".key -out " + name + ".pem >/dev/null 2>&1");
}

struct Pki {
  Pki() {
    const auto& d = dir.path();
    make_authority(d, "ca");
    make_authority(d, "other-ca");
    issue(d, "server", "ca", "IP:127.0.0.1");
    issue(d, "wrong-host", "ca", "DNS:broker.example");
    files = {d / "ca.pem",         d / "other-ca.pem",     d / "server.pem",
             d / "server.key",     d / "wrong-host.pem",   d / "wrong-host.key"};
  }
  TempDir dir;
  TestPki files;
};

// The first line the child writes: its port.
unsigned short read_port(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return static_cast<unsigned short>(std::atoi(line.c_str()));
}

}  // namespace

const TestPki& test_pki() {
  static const Pki pki;
  return pki.files;
}

FakeBroker::FakeBroker(const std::vector<std::string>& flags)
    : FakeBroker(flags, test_pki().server_cert, test_pki().server_key) {}

FakeBroker::FakeBroker(const std::vector<std::string>& flags, const std::filesystem::path& cert,
                       const std::filesystem::path& key) {
  std::vector<std::string> args{FAKE_BROKER_PATH, "--exit-with-stdin", "--cert", cert.string(), "--key", key.string(),
                                "--log", (dir_.path() / "requests.jsonl").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  stdin_ = in[1];
  if (spawned != 0) {
    ::close(out[0]);
    ::close(stdin_);
    throw std::runtime_error("cannot start the fake broker");
  }
  port_ = read_port(out[0]);
  ::close(out[0]);
  if (port_ == 0) {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the fake broker did not start");
  }
}

FakeBroker::~FakeBroker() {
  ::close(stdin_);
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string FakeBroker::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string header_of(const nlohmann::json& request, const std::string& name) {
  const auto& headers = request.at("headers");
  return headers.contains(name) ? headers.at(name).get<std::string>() : std::string();
}

std::vector<nlohmann::json> FakeBroker::requests() const {
  std::vector<nlohmann::json> lines;
  std::istringstream log(read_file(dir_.path() / "requests.jsonl"));
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

}  // namespace tarnwick::creds::test
