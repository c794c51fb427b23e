#include "support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <windows.h>

namespace tarnwick::windows_test {
namespace {

constexpr auto file_deadline = std::chrono::seconds(60);
constexpr auto poll_interval = std::chrono::milliseconds(20);

}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          (L"tarnwick-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  const auto deadline = std::chrono::steady_clock::now() + file_deadline;
  std::error_code ec;
  while (std::filesystem::remove_all(path_, ec), ec && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(poll_interval);
  }
}

std::filesystem::path program_beside_tests(const std::wstring& name) {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (got < self.size()) {
      self.resize(got);
      break;
    }
    self.resize(self.size() * 2);
  }
  return std::filesystem::path(self).parent_path() / name;
}

std::filesystem::path helper_program() { return program_beside_tests(L"windows-test-helper.exe"); }

// The helpers write their files whole by renaming, so a file that exists is complete.
std::optional<std::string> wait_for_file(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + file_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file, std::ios::binary);
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(poll_interval);
  }
  return std::nullopt;
}

void touch(const std::filesystem::path& file) { std::ofstream(file, std::ios::binary).flush(); }

bool release(const std::filesystem::path& file) {
  // The helper removes the file as soon as it sees it. Were it created in place, the helper could
  // see it while our handle is still open, and Windows refuses to delete a file open without
  // delete sharing: the helper would go on and the file would stay. So it appears by a rename,
  // with no handle open on it.
  auto part = file;
  part += L".part";
  touch(part);
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
  if (ec) return false;
  const auto deadline = std::chrono::steady_clock::now() + file_deadline;
  while (std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

}  // namespace tarnwick::windows_test
