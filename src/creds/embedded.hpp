#pragma once
// The developer credentials file, standing in for the broker during development.

#include <filesystem>

#include "creds/creds.hpp"
#include "creds/decode.hpp"

namespace tarnwick::creds {

/// The file's name inside its build-time directory.
inline constexpr std::string_view dev_creds_file_name = "creds.dev.json";

/// The full path of the developer credentials file of this build.
std::filesystem::path built_in_dev_creds_path();

/// Reads and decodes the file afresh; a failure is an `Other` error with its text.
CredResult<DevFile> load_dev_file(const std::filesystem::path& file);

/// The credential source that reads the developer file at every call; the program never
/// writes it, so an edit takes effect at the next call.
class EmbeddedSource final : public CredSource {
 public:
  /// A source for `file`, which need not exist yet.
  explicit EmbeddedSource(std::filesystem::path file);

  /// Compares the login with the file's gate login, byte for byte.
  asio::awaitable<CredResult<CredsResponse>> login(const LoginRecord& login) const override;
  /// Never fails: a missing or invalid file reports "not configured".
  asio::awaitable<CredResult<ServiceHealth>> health() const override;

  /// The file this source reads.
  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path file_;
};

}  // namespace tarnwick::creds
