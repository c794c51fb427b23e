// Stands in for Chrome in the launcher's tests. It writes what it was started with to
// "fake-chrome.record" in the folder named by --user-data-dir, as NUL-terminated fields: its pid,
// its session id, its open descriptors above the standard streams, its working directory, the
// value of TARNWICK_FAKE_CHROME_MARK, then every argument from argv[0] on.
//
// When "fake-chrome.hold" exists in that folder it behaves like a running Chrome: it keeps a
// SingletonLock link to "host-pid" there until the hold file is removed.

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view user_data_dir_prefix = "--user-data-dir=";
constexpr auto hold_poll = std::chrono::milliseconds(10);
// A test that fails halfway must not leave a fake Chrome behind for long.
constexpr auto longest_hold = std::chrono::minutes(2);

std::optional<fs::path> user_data_dir(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(user_data_dir_prefix)) return fs::path(arg.substr(user_data_dir_prefix.size()));
  }
  return std::nullopt;
}

std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == "0" || name == "1" || name == "2") continue;
    if (name == std::to_string(::dirfd(dir))) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  ::closedir(dir);
  return list;
}

std::string host_and_pid() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string(host) + "-" + std::to_string(::getpid());
}

void write_record(const fs::path& dir, int argc, char** argv) {
  const char* mark = ::getenv("TARNWICK_FAKE_CHROME_MARK");
  std::error_code ec;
  std::string record;
  auto field = [&record](std::string_view value) {
    record += value;
    record += '\0';
  };
  field(std::to_string(::getpid()));
  field(std::to_string(::getsid(0)));
  field(open_descriptors());
  field(fs::current_path(ec).string());
  field(mark == nullptr ? "" : mark);
  for (int i = 0; i < argc; ++i) field(argv[i]);

  // Written aside and renamed, so a test never reads half a record.
  fs::path partial = dir / "fake-chrome.record.partial";
  std::ofstream(partial, std::ios::binary) << record;
  fs::rename(partial, dir / "fake-chrome.record", ec);
}

// The lock is taken before the record is written, so a test that has read the record finds
// the profile held.
void take_lock(const fs::path& dir) {
  std::error_code ec;
  fs::create_symlink(host_and_pid(), dir / "SingletonLock", ec);
}

void hold_until_released(const fs::path& dir) {
  auto deadline = std::chrono::steady_clock::now() + longest_hold;
  while (fs::exists(dir / "fake-chrome.hold") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(hold_poll);
  }
  std::error_code ec;
  fs::remove(dir / "SingletonLock", ec);
}

}  // namespace

int main(int argc, char** argv) {
  auto dir = user_data_dir(argc, argv);
  if (!dir || !fs::is_directory(*dir)) return 2;
  const bool hold = fs::exists(*dir / "fake-chrome.hold");
  if (hold) take_lock(*dir);
  write_record(*dir, argc, argv);
  if (hold) hold_until_released(*dir);
  return 0;
}
