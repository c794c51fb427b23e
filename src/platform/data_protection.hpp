#pragma once
// Per-user data protection: secrets that only the same user on the same machine can recover.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::platform {

/// Turns bytes into a protected text and back. Each system supplies its own form (a key file on
/// Linux, the account's data protection on Windows); callers see only text in and text out.
class DataProtection {
 public:
  DataProtection() = default;
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;
  virtual ~DataProtection() = default;

  /// The protected form of `bytes` as printable ASCII; on failure an empty text and `error` set.
  [[nodiscard]] virtual std::string protect(std::string_view bytes, std::error_code& error) const = 0;

  /// The bytes behind `text`, or none when it was not made by this user's protection or was altered.
  [[nodiscard]] virtual std::optional<std::string> unprotect(std::string_view text) const = 0;
};

/// The current user's data protection on this system.
std::unique_ptr<DataProtection> user_data_protection();

}  // namespace tarnwick::platform
