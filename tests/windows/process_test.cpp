/*
 * Tests start_detached by starting the test helper in its record-args mode and reading back what
 * it recorded. Each test builds the recorder's arguments with recorder_args, starts the helper,
 * waits with wait_for_file for the result file it writes, then calls release so the helper can
 * exit; split_record turns the NUL-ended record back into a list. The handle test swaps a file in
 * as standard output around the start with ScopedStandardOutput, and checks that an inheritable
 * handle the test holds does not reach the child. The last test checks the error returned for a
 * program that does not exist.
 */
#include "platform/process.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace tarnwick::platform {
namespace {

using windows::Handle;
using windows::narrow;
using windows_test::TempDir;

// Cuts the record at each NUL and keeps the text before it, so empty arguments survive: "a\0\0b\0"
// gives "a", "" and "b". Text after the last NUL would be dropped, but the helper ends every
// argument with a NUL.
std::vector<std::string> split_record(const std::string& record) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t end; (end = record.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(record.substr(start, end - start));
  }
  return args;
}

// The recorder's own arguments first, then `args`.
std::vector<std::string> recorder_args(const std::filesystem::path& result,
                                       const std::filesystem::path& release,
                                       const std::vector<std::string>& args = {}) {
  // The helper takes its mode, result file and release file from the three arguments after its own
  // path and records only what follows, so its record should equal `args` exactly.
  std::vector<std::string> all = {"record-args", narrow(result.native()), narrow(release.native())};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Started from a folder whose name has spaces, so the program's own path needs its quotes too.
TEST(WindowsProcessTest, EachArgumentArrivesWhole) {
  // Each entry is something that command-line quoting must keep whole: spaces and tabs, an empty
  // argument, embedded quotes, trailing backslashes before the closing quote, backslashes before a
  // quote, and non-ASCII UTF-8 that has to pass through the wide command line and back.
  const std::vector<std::string> tricky = {
      "plain",
      "two words",
      "tab\there",
      "",
      "say \"hi\"",
      "\"",
      "trailing\\",
      "trailing space and backslash \\",
      "C:\\Program Files\\",
      "\\\\server\\share\\",
      "backslashes\\\\\"before a quote",
      "--proxy-server=http://127.0.0.1:8080",
      "--user-data-dir=C:\\Users\\u\\AppData\\Roaming\\com.tarnwick.client\\chrome-profile",
      "gr\xc3\xbc\xc3\x9f"
      "e \xe2\x98\x83",
  };
  TempDir dir;
  // The helper is copied into a folder with spaces, so the program path itself must be quoted;
  // unquoted, the split would cut the path and shift every argument.
  const auto folder = dir.path() / L"a folder with spaces";
  std::filesystem::create_directory(folder);
  const auto program = folder / L"recorder.exe";
  std::filesystem::copy_file(windows_test::helper_program(), program);
  const auto result = dir.path() / L"result";
  const auto release = dir.path() / L"release";

  // start_detached returns an error code that converts to false on success.
  ASSERT_FALSE(start_detached(program, recorder_args(result, release, tricky)));
  const auto record = windows_test::wait_for_file(result);
  // Release comes before the record is asserted, so the helper is told to go even when the record
  // never arrived.
  EXPECT_TRUE(windows_test::release(release));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(split_record(*record), tricky);
}

// Our standard output for the length of the start, put back afterwards.
class ScopedStandardOutput {
 public:
  // Saves the current standard output and installs `output`, which is not owned here and is not
  // closed.
  explicit ScopedStandardOutput(HANDLE output) : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  }
  ScopedStandardOutput(const ScopedStandardOutput&) = delete;
  ScopedStandardOutput& operator=(const ScopedStandardOutput&) = delete;
  // Puts back the saved handle so later code writes where it did before.
  ~ScopedStandardOutput() { ::SetStdHandle(STD_OUTPUT_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

// The child writes to our standard output even though that handle is not inheritable, and does
// not get a handle of ours that is: the file it names can be opened exclusively while the child
// still runs.
TEST(WindowsProcessTest, ChildGetsTheStandardStreamsAndNoOtherHandle) {
  TempDir dir;
  const auto output_file = dir.path() / L"stdout";
  const auto held_file = dir.path() / L"held";
  const auto result = dir.path() / L"result";
  const auto release = dir.path() / L"release";
  // Shared for read and write so the child can write through it and the test can read the file
  // later. It is created without inheritable attributes.
  Handle output(::CreateFileW(output_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Opened inheritable and with no sharing: if the child inherited it, its copy would keep the
  // file open after ours closes, and the exclusive reopen below would fail.
  Handle held(::CreateFileW(held_file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(output.valid());
  ASSERT_TRUE(held.valid());
  {
    // The scope ends right after the start, so the test's own standard output is restored before
    // it waits.
    ScopedStandardOutput redirected(output.get());
    ASSERT_FALSE(start_detached(windows_test::helper_program(), recorder_args(result, release)));
  }
  // The helper writes its result only after its line to standard output, so a result means that
  // line was already written.
  const bool started = windows_test::wait_for_file(result).has_value();

  // Our handle is closed first, so only a copy held by the child could block the exclusive open.
  held.close();
  Handle reopened(::CreateFileW(held_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  // Taken at once, before any other call can overwrite the last error.
  const DWORD reopen_error = ::GetLastError();
  // Released before the assertions, so a failing one does not leave the helper waiting.
  EXPECT_TRUE(windows_test::release(release));
  ASSERT_TRUE(started);
  EXPECT_TRUE(reopened.valid()) << "the child inherited the handle; error " << reopen_error;

  output.close();
  std::ifstream in(output_file, std::ios::binary);
  // The file must hold the helper's line and nothing else.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "recorder started\n");
}

TEST(WindowsProcessTest, MissingProgramIsAnError) {
  TempDir dir;
  const std::vector<std::string> args = {"--flag"};
  // The error must come from the system category and carry the Windows code, not a translated one.
  const auto error = start_detached(dir.path() / L"missing.exe", args);
  EXPECT_EQ(error.value(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(error.category(), std::system_category());
}

}  // namespace
}  // namespace tarnwick::platform
