#include "shell/updater/process.hpp"

#include <fstream>
#include <iterator>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"

namespace tarnwick::shell::updater {
namespace {

namespace fs = std::filesystem;
using creds::test::ScopedEnv;
using creds::test::write_file;
using nlohmann::json;
using test::call;
using test::TempDir;

// Records the statuses the component asks the event loop to end with, and the successors that
// restarts hand over.
struct ExitRecorder {
  std::vector<int> statuses;
  std::vector<Successor> successors;
  ProcessSettings settings(fs::path executable = "/nonexistent/tarnwick") {
    return {[this](int status) { statuses.push_back(status); },
            [this](Successor next) { successors.push_back(std::move(next)); }, std::move(executable)};
  }
};

TEST(ProcessExit, EndsTheLoopWithTheGivenCode) {
  for (const int code : {0, 3, -1, 255}) {
    ExitRecorder exits;
    const auto answer = call(process_commands(exits.settings()), "plugin:process|exit", {{"code", code}});
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.value, nullptr);
    EXPECT_EQ(exits.statuses, std::vector<int>{code});
  }
}

TEST(ProcessExit, WithoutAnIntegerCodeEndsNothing) {
  for (const json& args :
       {json::object(), json{{"code", "3"}}, json{{"code", 1.5}}, json{{"code", nullptr}},
        json{{"code", std::int64_t{1} << 40}}, json::parse(R"({"code":18446744073709551615})")}) {
    ExitRecorder exits;
    const auto answer = call(process_commands(exits.settings()), "plugin:process|exit", args);
    EXPECT_FALSE(answer.resolved) << args;
    EXPECT_EQ(answer.value, "Exit needs an integer code.");
    EXPECT_TRUE(exits.statuses.empty());
  }
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::vector<std::string> lines_from(const fs::path& fifo) {
  std::ifstream in(fifo);  // blocks until the started program opens the other end
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A descriptor of ours that is not closed on exec, as Asio opens its sockets: a listening socket
// on loopback, closed at destruction.
class InheritableListener {
 public:
  InheritableListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
  }
  InheritableListener(const InheritableListener&) = delete;
  InheritableListener& operator=(const InheritableListener&) = delete;
  ~InheritableListener() { ::close(fd_); }

 private:
  int fd_;
};

TEST(ProcessRestart, HandsTheProgramOnDiskWithTheSameArgumentsToTheExitAndEndsNothingItself) {
  TempDir dir;
  const fs::path program = dir.path() / "tarnwick";
  write_file(program, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  ExitRecorder exits;
  const auto answer = call(process_commands(exits.settings(program)), "plugin:process|restart");
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_TRUE(exits.statuses.empty());
  ASSERT_EQ(exits.successors.size(), 1U);
  EXPECT_EQ(exits.successors[0].program, program);
  const auto arguments = own_arguments();
  EXPECT_EQ(exits.successors[0].arguments, std::vector<std::string>(arguments.begin() + 1, arguments.end()));
}

TEST(ProcessRestart, TheSuccessorGetsTheArgumentsAndEnvironmentAndOnlyTheStandardStreams) {
  TempDir dir;
  const fs::path program = dir.path() / "tarnwick";
  const fs::path fifo = dir.path() / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The successor writes what it was started with to the fifo: its arguments, a variable of the
  // environment and the descriptors it holds, as the kernel lists them.
  write_file(program, "#!/bin/sh\n{ printf 'arg:%s\\n' \"$@\"; echo \"mark:$TARNWICK_RESTART_MARK\";"
                      " for fd in /proc/$$/fd/*; do echo \"fd:$(readlink \"$fd\")\"; done; } >\"" +
                          fifo.string() + "\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const ScopedEnv mark("TARNWICK_RESTART_MARK", "from the test");
  const InheritableListener listener;
  const fs::path marker = dir.path() / "open file";
  write_file(marker, "ours");
  const int file = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC either
  ASSERT_GE(file, 3);

  ASSERT_FALSE(start_successor({program, {"--one", "two words"}}));
  const auto lines = lines_from(fifo);
  ::close(file);

  std::vector<std::string> arguments;
  std::vector<std::string> descriptors;
  for (const auto& line : lines) {
    if (line.starts_with("fd:")) {
      descriptors.push_back(line.substr(3));
    } else {
      arguments.push_back(line);
    }
  }
  EXPECT_EQ(arguments, (std::vector<std::string>{"arg:--one", "arg:two words", "mark:from the test"}));
  // The shell holds its own (its script, the directory it lists, a copy of a stream it redirected);
  // no socket and no file of ours is among them.
  ASSERT_FALSE(descriptors.empty());
  for (const auto& target : descriptors) {
    EXPECT_FALSE(target.starts_with("socket:")) << testing::PrintToString(descriptors);
    EXPECT_NE(target, marker.string()) << testing::PrintToString(descriptors);
  }
}

TEST(ProcessRestart, AProgramThatCannotBeStartedEndsNothing) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain";
  write_file(not_executable, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0644), 0);
  for (const auto& [program, text] :
       std::vector<std::pair<fs::path, std::string>>{{dir.path() / "gone", "No such file or directory"},
                                                     {not_executable, "Permission denied"}}) {
    ExitRecorder exits;
    const auto answer = call(process_commands(exits.settings(program)), "plugin:process|restart");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, "Couldn't start the program again: " + text + ".");
    EXPECT_TRUE(exits.statuses.empty());
    EXPECT_TRUE(exits.successors.empty());
  }
}

TEST(ProcessRestart, ASuccessorThatCannotBeStartedSaysWhy) {
  TempDir dir;
  EXPECT_EQ(start_successor({dir.path() / "gone", {}}), "No such file or directory");
}

TEST(CurrentExecutable, IsWhereTheRunningProgramsLinkPoints) {
  EXPECT_EQ(current_executable(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(fs::is_regular_file(current_executable()));
}

}  // namespace
}  // namespace tarnwick::shell::updater
