// The program itself: started without a display it says why and fails without a window; started
// with one it shows the window `main` with the real page and ends with 0 when the window is
// closed as a window manager closes it.

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "close_window.hpp"
#include "support.hpp"

extern char** environ;

namespace tarnwick::gtk_shell::test {
namespace {

// The program, started with this process's environment less `unset`; its standard error is
// collected.
class Program {
 public:
  explicit Program(const std::vector<std::string>& unset) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable(*entry);
      const std::string name = variable.substr(0, variable.find('='));
      if (std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = TARNWICK_EXECUTABLE;
    std::array<char*, 2> argv{program.data(), nullptr};

    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    errors_ = pipe[0];
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(errors_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// Waits for the end; the exit status, or -1 when it was killed.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// Everything written to the standard error until it was closed.
  std::string errors() {
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = ::read(errors_, buffer.data(), buffer.size())) > 0;)
      text.append(buffer.data(), n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Startup, WithoutADisplayItSaysWhyAndFails) {
  Program program({"DISPLAY", "WAYLAND_DISPLAY"});
  const std::string errors = program.errors();
  EXPECT_NE(program.wait(), 0);
  EXPECT_EQ(errors, "error while building Tarnwick: cannot open a display: DISPLAY is not set\n");
}

TEST(Startup, ShowsTheWindowAndEndsWithZeroWhenItIsClosed) {
  Program program({});
  // Waits until the program's window is mapped. While GTK and WebKit set the window up, a window
  // that the search finds can be gone again before its geometry is read; the search then ends
  // without a geometry and is made again, until the window stands (or the deadline passes).
  const std::string search = fmt::format(
      "xdotool search --sync --onlyvisible --pid {} --name '^Tarnwick$' getwindowgeometry", program.pid());
  auto found = run_command(search);
  for (int attempt = 0; attempt < 100 && found.out.find("Geometry: ") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = run_command(search);
  }
  EXPECT_NE(found.out.find("Position: 190,90"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Geometry: 900x620"), std::string::npos) << found.out;
  const auto window = std::stoul(found.out.substr(found.out.find("Window ") + 7));
  ASSERT_TRUE(ask_to_close(window));
  EXPECT_EQ(program.wait(), 0);

  const std::filesystem::path logs =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.tarnwick.client" / "logs";
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) log += read_all(entry.path());
  EXPECT_NE(log.find("Tarnwick starting; app_data="), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to build tray"), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
