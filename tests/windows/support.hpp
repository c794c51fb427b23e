#pragma once
// What the Windows tests share: temporary folders, the helper program and waiting for a file.

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::windows_test {

/// A fresh folder under the temporary directory, removed with everything in it at the end (once
/// the helpers started from it have ended).
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A program built beside the test program, such as the helper.
std::filesystem::path program_beside_tests(const std::wstring& name);

/// The helper program (see helper.cpp).
std::filesystem::path helper_program();

/// The content of `file` once it exists, or none after a deadline generous for a loaded machine.
std::optional<std::string> wait_for_file(const std::filesystem::path& file);

/// Creates an empty `file`.
void touch(const std::filesystem::path& file);

/// Creates `file` and waits until the helper that waits for it has removed it; true when it has.
bool release(const std::filesystem::path& file);

}  // namespace tarnwick::windows_test
