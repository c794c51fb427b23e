#include "shell/updater/process.hpp"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <gtest/gtest.h>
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

// Records the statuses the component asks the event loop to end with.
struct ExitRecorder {
  std::vector<int> statuses;
  ProcessSettings settings(fs::path executable = "/nonexistent/tarnwick") {
    return {[this](int status) { statuses.push_back(status); }, std::move(executable)};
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
    EXPECT_EQ(answer.value, "exit needs an integer code");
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

TEST(ProcessRestart, StartsTheProgramOnDiskWithTheSameArgumentsAndEnvironmentThenEndsWithZero) {
  TempDir dir;
  const fs::path program = dir.path() / "tarnwick";
  const fs::path fifo = dir.path() / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program that a restart finds on disk writes what it was started with to the fifo.
  write_file(program, "#!/bin/sh\n{ printf 'arg:%s\\n' \"$@\"; echo \"mark:$TARNWICK_RESTART_MARK\"; } >\"" +
                          fifo.string() + "\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const ScopedEnv mark("TARNWICK_RESTART_MARK", "from the test");

  ExitRecorder exits;
  const auto answer = call(process_commands(exits.settings(program)), "plugin:process|restart");
  ASSERT_TRUE(answer.resolved) << answer.value;
  EXPECT_EQ(exits.statuses, std::vector<int>{0});

  std::vector<std::string> expected;
  const auto arguments = own_arguments();
  for (std::size_t i = 1; i < arguments.size(); ++i) expected.push_back("arg:" + arguments[i]);
  if (expected.empty()) expected.emplace_back("arg:");
  expected.emplace_back("mark:from the test");
  EXPECT_EQ(lines_from(fifo), expected);
}

TEST(ProcessRestart, AProgramThatCannotBeStartedEndsNothing) {
  TempDir dir;
  ExitRecorder exits;
  const auto answer = call(process_commands(exits.settings(dir.path() / "gone")), "plugin:process|restart");
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value, "couldn't start the program again: No such file or directory");
  EXPECT_TRUE(exits.statuses.empty());
}

TEST(CurrentExecutable, IsWhereTheRunningProgramsLinkPoints) {
  EXPECT_EQ(current_executable(), fs::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(fs::is_regular_file(current_executable()));
}

}  // namespace
}  // namespace tarnwick::shell::updater
