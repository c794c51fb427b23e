#pragma once
// Other programs run by the tests (the simulators, the bridge, openssl, curl), with the proxy
// variables of the test's environment removed from theirs.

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
};

/// Runs a program (looked up in PATH unless it names a path) to its end; its exit status (-1 for
/// a death by signal) and standard output.
ProgramResult run_program(const std::vector<std::string>& argv);

/// Runs curl quietly, ignoring any curlrc, with a generous overall time limit; `args` follow the
/// fixed options.
ProgramResult run_curl(const std::vector<std::string>& args);

/// A program started in the background with its output in files; ended with SIGTERM at the end.
class ChildProcess {
 public:
  /// Starts `argv` (looked up in PATH unless it names a path) with `env` added to the
  /// environment; standard output and standard error go to files in `dir`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::filesystem::path& dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits until standard output holds a line beginning with `prefix`; returns the rest of it.
  std::string wait_for_line(std::string_view prefix) const;
  /// Sends SIGTERM and returns the exit status (-1 for a death by signal); nothing once ended.
  int terminate();
  /// Everything written to standard error so far.
  [[nodiscard]] std::string error_text() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace tarnwick::test
