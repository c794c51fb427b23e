#pragma once
// Data protection under a random key kept in a file that only its owner may read.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/data_protection.hpp"

namespace tarnwick::platform {

/// The key file's place: the user's configuration folder, outside the data directory, so that a
/// copy of the data directory alone does not carry the key. None when no such folder is known.
std::optional<std::filesystem::path> default_key_file();

/// XChaCha20-Poly1305 under a 32-byte key read from `key_file`, which is created (mode 0600,
/// whole or not at all) on the first protect. Protected text: base64 of nonce and ciphertext.
/// Several instances, in one process or many, may share one key file.
class KeyFileProtection final : public DataProtection {
 public:
  /// A protection whose key lives in `key_file`; none means no key can be had.
  explicit KeyFileProtection(std::optional<std::filesystem::path> key_file);
  ~KeyFileProtection() override;

  [[nodiscard]] std::string protect(std::string_view bytes, std::error_code& error) const override;
  [[nodiscard]] std::optional<std::string> unprotect(std::string_view text) const override;

 private:
  using Key = std::array<unsigned char, 32>;
  const Key* key(bool create, std::error_code& error) const;

  std::optional<std::filesystem::path> key_file_;
  mutable std::mutex mutex_;
  mutable std::optional<Key> key_;
};

}  // namespace tarnwick::platform
