#pragma once
// Reading what the fake Chrome recorded, and waiting for it to come and go.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace tarnwick::chrome::test {

/// The fake Chrome program built beside the tests.
inline const std::filesystem::path fake_chrome_path = TARNWICK_FAKE_CHROME;

/// What one start of the fake Chrome saw.
struct FakeChromeRecord {
  pid_t pid = 0;
  pid_t sid = 0;
  std::string extra_fds;
  std::string cwd;
  std::string mark;
  std::vector<std::string> argv;
};

using tarnwick::test::eventually;

inline std::vector<std::string> split_fields(const std::string& bytes) {
  std::vector<std::string> fields;
  std::string::size_type start = 0;
  for (auto end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
    fields.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

/// The record the fake Chrome left in `profile_dir`, once it is there.
inline std::optional<FakeChromeRecord> wait_for_record(const std::filesystem::path& profile_dir) {
  auto file = profile_dir / "fake-chrome.record";
  if (!eventually([&] { return std::filesystem::exists(file); })) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  auto fields = split_fields({std::istreambuf_iterator<char>(in), {}});
  if (fields.size() < 6) return std::nullopt;
  FakeChromeRecord record;
  record.pid = std::stoi(fields[0]);
  record.sid = std::stoi(fields[1]);
  record.extra_fds = fields[2];
  record.cwd = fields[3];
  record.mark = fields[4];
  record.argv.assign(fields.begin() + 5, fields.end());
  return record;
}

/// True once no process `pid` exists any more, not even as a zombie.
inline bool wait_until_gone(pid_t pid) {
  auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  return eventually([&] { return !std::filesystem::exists(proc); });
}

}  // namespace tarnwick::chrome::test
