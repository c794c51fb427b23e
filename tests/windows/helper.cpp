// windows-test-helper: the programs that the Windows tests start.
//   record-args <result> <release> <args...>   writes its arguments, as Chrome reads them, to
//                                                <result>, one after another, each ended by a NUL;
//                                                writes a line to its standard output; stays until
//                                                <release> exists, which it removes as it goes
//   hold-folder <folder> <ready> <release>       holds <folder> and a file in it open as a running
//                                                Chrome holds its profile, writes <ready> and lets go
//                                                when <release> exists, which it removes then

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>
// After windows.h, which the shell header needs.
#include <shellapi.h>

#include "json/file.hpp"
#include "platform/windows/wide.hpp"

namespace {

constexpr auto release_deadline = std::chrono::seconds(120);
constexpr auto poll_interval = std::chrono::milliseconds(20);
constexpr int usage_status = 2;
constexpr int failure_status = 1;

// Chrome splits its command line with the shell's rule, so the arguments are read the same way.
std::vector<std::wstring> arguments() {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  ::LocalFree(argv);
  return args;
}

bool write(const std::filesystem::path& file, std::string_view text) {
  return !tarnwick::json::write_file_atomically(file, text);
}

// Waits for the test's word that it is done with us; removing the file says that we heard it.
void wait_for_release(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + release_deadline;
  std::error_code ec;
  while (!std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll_interval);
  }
}

void acknowledge(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

int record_args(const std::vector<std::wstring>& args) {
  std::string record;
  for (std::size_t i = 4; i < args.size(); ++i) {
    record += tarnwick::platform::windows::narrow(args[i]);
    record += '\0';
  }
  constexpr std::string_view started = "recorder started\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), started.data(), static_cast<DWORD>(started.size()), &written,
              nullptr);
  if (!write(args[2], record)) return failure_status;
  wait_for_release(args[3]);
  acknowledge(args[3]);
  return 0;
}

int hold_folder(const std::vector<std::wstring>& args) {
  const std::filesystem::path folder = args[2];
  HANDLE held = ::CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  HANDLE lock = ::CreateFileW((folder / L"lockfile").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (held == INVALID_HANDLE_VALUE || lock == INVALID_HANDLE_VALUE) return failure_status;
  if (!write(args[3], "holding")) return failure_status;
  wait_for_release(args[4]);
  ::CloseHandle(lock);
  ::CloseHandle(held);
  acknowledge(args[4]);
  return 0;
}

}  // namespace

int main() {
  const auto args = arguments();
  const std::wstring_view command = args.size() > 1 ? std::wstring_view(args[1]) : std::wstring_view();
  if (command == L"record-args" && args.size() >= 4) return record_args(args);
  if (command == L"hold-folder" && args.size() == 5) return hold_folder(args);
  return usage_status;
}
