#pragma once
// Other programs run by the tests (the simulators, the bridge, openssl, curl), with the proxy
// variables of the test's environment removed from theirs.

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tarnwick::test {

/// What a finished program left behind.
struct ProgramResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

/// Runs a program (looked up in PATH unless it names a path) to its end; its exit status (-1 for
/// a death by signal), standard output and standard error.
ProgramResult run_program(const std::vector<std::string>& argv);

/// Runs curl quietly, ignoring any curlrc, with a generous overall time limit; `args` follow the
/// fixed options.
ProgramResult run_curl(const std::vector<std::string>& args);

/// What a program started in the background reads as its standard input.
enum class ChildInput {
  empty,      ///< nothing: /dev/null
  held_open,  ///< a pipe that nobody writes and that closes when the object ends or the test process
              ///< dies, for a program told to end when its standard input closes
};

/// A program started in the background with its output in files; ended with SIGTERM at the end.
/// It starts with every signal at its default action and none blocked, however the tests were
/// started: a test that wants one ignored says so.
class ChildProcess {
 public:
  /// Starts `argv` (looked up in PATH unless it names a path) with `env` added to the
  /// environment; standard output and standard error go to files in `dir`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir, ChildInput input = ChildInput::empty);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits until standard output holds a line beginning with `prefix`; returns the rest of it.
  std::string wait_for_line(std::string_view prefix) const;
  /// Closes its standard input, sends SIGTERM and returns the exit status (-1 for a death by
  /// signal); nothing once ended.
  int terminate() { return end_by(SIGTERM); }
  /// As `terminate`, with `signal` in place of SIGTERM.
  int end_by(int signal);
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Everything written to standard error so far.
  [[nodiscard]] std::string error_text() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;  // the writing end of a held-open standard input
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace tarnwick::test
