#include "support/process.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/files.hpp"

extern char** environ;

namespace tarnwick::test {
namespace {

constexpr std::string_view curl_time_limit = "60";

bool is_proxy_variable(std::string_view name) {
  constexpr std::string_view suffix = "_proxy";
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    const char c = tail[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != suffix[i]) return false;
  }
  return true;
}

// Proxy variables of the test environment must not send any child's traffic anywhere else.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& added) {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string name(variable.substr(0, variable.find('=')));
    if (is_proxy_variable(name) || added.contains(name)) continue;
    kept.emplace_back(variable);
  }
  for (const auto& [name, value] : added) kept.push_back(name + "=" + value);
  return kept;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` reading `input` (none: /dev/null) and writing to the files `out` and `err`.
pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err, int input = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto environment = child_environment(env);
  auto args = pointers(argv);
  auto envp = pointers(environment);
  // A test runner started as a background job of a script ignores SIGINT, which a child would
  // otherwise take over.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path output_file(const std::filesystem::path& dir, std::string_view program,
                                  std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  const auto name = std::filesystem::path(program).filename().string();
  return dir / fmt::format("{}-{}.{}", name, counter++, kind);
}

// A new empty file under the temporary directory, for a program's output.
std::filesystem::path scratch_file() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-out-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return pattern;
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
  const std::filesystem::path out = scratch_file();
  const std::filesystem::path err = scratch_file();
  const pid_t pid = spawn(argv, {}, out, err);
  ProgramResult result;
  result.exit_code = wait_exit(pid);
  result.out = read_file(out);
  result.err = read_file(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return result;
}

ProgramResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-q", "-sS", "--max-time", std::string(curl_time_limit)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::filesystem::path& dir,
                           ChildInput input)
    : out_(output_file(dir, argv.at(0), "out")), err_(output_file(dir, argv.at(0), "err")) {
  if (input == ChildInput::empty) {
    pid_ = spawn(argv, env, out_, err_);
    return;
  }
  // Both ends close on exec, so only this child gets the reading end (as its standard input).
  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  input_ = pipe_ends[1];
  try {
    pid_ = spawn(argv, env, out_, err_, pipe_ends[0]);
  } catch (...) {
    ::close(pipe_ends[0]);
    ::close(input_);
    throw;
  }
  ::close(pipe_ends[0]);
}

ChildProcess::~ChildProcess() { terminate(); }

std::string ChildProcess::wait_for_line(std::string_view prefix) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_file(out_);
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      if (end == std::string::npos) break;
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
      start = end + 1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      throw std::runtime_error(fmt::format("program ended before '{}': {}", prefix, read_file(err_)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(fmt::format("no line '{}' in time", prefix));
}

int ChildProcess::end_by(int signal) {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  const int status = wait_exit(pid_);
  pid_ = -1;
  return status;
}

std::string ChildProcess::error_text() const { return read_file(err_); }

}  // namespace tarnwick::test
