/*
 * Starts helper processes with posix_spawn, with standard input and output on pipes and standard
 * error in a log file, and records each live pid in a fixed table of atomic slots so that a signal
 * handler can SIGKILL them before this process exits. Child owns the pid and its pipe ends: the
 * constructor spawns and records, read_line gathers output in pending_ until a newline or its
 * deadline, resident_bytes and cpu_seconds read /proc, and wait_exit or terminate reap the process
 * and clear its slot. The destructor calls terminate, so the child is reaped and forgotten before
 * its pipes are closed.
 */
#include "child.hpp"

#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace tarnwick::bench {
namespace {

using Clock = std::chrono::steady_clock;
// How long terminate waits after SIGTERM before it sends SIGKILL.
constexpr auto terminate_grace = std::chrono::seconds(5);
// Sleep between WNOHANG checks; a 5 s grace period is about 500 checks.
constexpr auto reap_poll = std::chrono::milliseconds(10);

// The running children, for the signal handler: slots of lock-free atomics, 0 when free.
constexpr std::size_t max_children = 64;
// A signal handler cannot take a lock, so the table is plain atomics read without locking; when
// all 64 slots are taken, remember records nothing.
std::array<std::atomic<pid_t>, max_children> running_children{};

// Compare-exchange from 0 means two threads starting children at once cannot claim the same slot.
void remember(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

// A pid that was never recorded leaves every slot unchanged.
void forget(pid_t pid) {
  for (auto& slot : running_children) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// Uses only atomic loads, kill and _exit, so nothing inside the handler allocates or locks; the
// exit status follows the shell convention, e.g. SIGTERM (15) gives 143.
extern "C" void end_children_and_exit(int signal_number) {
  for (auto& slot : running_children) {
    if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
  }
  ::_exit(128 + signal_number);
}

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these ends out of later children; the copies that dup2 places on 0 and 1 do
  // not carry the flag, so they survive the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return {fds[0], fds[1]};
}

// posix_spawn needs a null-terminated array; the pointers borrow argv's strings, so argv must
// outlive the spawn.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

pid_t spawn_with(const std::vector<std::string>& argv, const Pipe& in, const Pipe& out,
                 const std::filesystem::path& error_log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read_end, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write_end, STDOUT_FILENO);
  // Standard error is opened by path in the child and truncated, so each start begins a fresh log.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  auto pointers = argv_pointers(argv);
  pid_t pid = -1;
  // posix_spawn (not posix_spawnp) does no PATH search, so argv[0] must be a path to the program.
  const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv.front());
  return pid;
}

/// The whitespace-separated field `index` (0-based) of /proc/PID/stat after the command name.
std::uint64_t stat_field_after_name(pid_t pid, int index) {
  const auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces or ')', so parsing starts after the last ')'; +2 skips ") ",
  // which makes the state field index 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Reads index+1 fields and keeps the last: index 11 leaves utime in `field`.
  for (int i = 0; i <= index && fields >> field; ++i) {
  }
  return std::stoull(field);
}

}  // namespace

void end_children_on_signal() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, end_children_and_exit);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// After the spawn, the ends that belong to the child are closed here, so a read sees end of file
// once the child closes its output.
Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& error_log) {
  const auto in = make_pipe();
  const auto out = make_pipe();
  pid_ = spawn_with(argv, in, out, error_log);
  remember(pid_);
  ::close(in.read_end);
  ::close(out.write_end);
  input_ = in.write_end;
  output_ = out.read_end;
}

Child::~Child() {
  terminate();
  ::close(input_);
  ::close(output_);
}

// The deadline is fixed once, so partial reads share the timeout: with 100 ms and a first chunk
// after 60 ms that holds no newline, the next poll waits about 40 ms.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
      auto line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{output_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const auto n = ::read(output_, chunk, sizeof chunk);
    // A read of 0 means the child closed its output; a partial line left in pending_ is not
    // returned.
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

void Child::write_line(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to a child process");
  }
}

std::uint64_t Child::resident_bytes() const {
  std::istringstream status(read_file("/proc/" + std::to_string(pid_) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB; stoull skips the blanks and stops at " kB", so "VmRSS:   2048 kB" gives
    // 2,097,152 bytes.
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  // No VmRSS line, or an empty text when the process has gone, gives 0.
  return 0;
}

double Child::cpu_seconds() const {
  // utime and stime are fields 14 and 15 of the stat line; 11 and 12 counted after the name.
  constexpr int utime_after_name = 11;
  const auto ticks =
      stat_field_after_name(pid_, utime_after_name) + stat_field_after_name(pid_, utime_after_name + 1);
  // Ticks become seconds: at 100 ticks per second, 250 ticks are 2.5 s.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Returns true at once for a child that is already reaped.
  while (!reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      forget(pid_);
      break;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(reap_poll);
  }
  return true;
}

void Child::terminate() {
  if (reaped_) return;
  ::kill(pid_, SIGTERM);
  // If the child exits within the grace period, wait_exit has already reaped it and cleared its
  // slot.
  if (wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(terminate_grace))) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  forget(pid_);
}

}  // namespace tarnwick::bench
