#include <limits>

#include <windows.h>
// After windows.h, which the crypto header needs.
#include <dpapi.h>
#include <wincrypt.h>

#include "platform/data_protection.hpp"

namespace tarnwick::platform {
namespace {

// Binds every protected text to its purpose: a blob that another program protected for the same
// account does not unprotect as ours.
constexpr std::string_view purpose = "com.tarnwick.client data protection v1";
constexpr DWORD base64_flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

DATA_BLOB blob_of(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// The system allocates the result of a protect or unprotect; it is ours to wipe and free.
class SystemBlob {
 public:
  SystemBlob() = default;
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    if (blob_.pbData == nullptr) return;
    ::SecureZeroMemory(blob_.pbData, blob_.cbData);
    ::LocalFree(blob_.pbData);
  }
  DATA_BLOB* get() { return &blob_; }
  [[nodiscard]] std::string_view bytes() const {
    return {reinterpret_cast<const char*>(blob_.pbData), blob_.cbData};
  }

 private:
  DATA_BLOB blob_{};
};

bool fits_dword(std::string_view text) { return text.size() <= std::numeric_limits<DWORD>::max(); }

std::string base64(std::string_view bytes) {
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const auto size = static_cast<DWORD>(bytes.size());
  DWORD length = 0;
  if (!::CryptBinaryToStringA(data, size, base64_flags, nullptr, &length)) return {};
  std::string text(length, '\0');
  if (!::CryptBinaryToStringA(data, size, base64_flags, text.data(), &length)) return {};
  text.resize(length);  // the second call counts without the terminating NUL
  return text;
}

std::optional<std::string> from_base64(std::string_view text) {
  if (text.empty() || !fits_dword(text)) return std::nullopt;
  const auto size = static_cast<DWORD>(text.size());
  DWORD length = 0;
  if (!::CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  std::string bytes(length, '\0');
  if (!::CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()),
                              &length, nullptr, nullptr)) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

/// The data protection of the current user's account: only the same user on the same machine
/// can unprotect, and the system checks that the blob is unaltered. Protected text: base64.
class AccountProtection final : public DataProtection {
 public:
  [[nodiscard]] std::string protect(std::string_view bytes, std::error_code& error) const override {
    error.clear();
    if (!fits_dword(bytes)) {
      error = std::make_error_code(std::errc::value_too_large);
      return {};
    }
    DATA_BLOB plain = blob_of(bytes);
    DATA_BLOB entropy = blob_of(purpose);
    SystemBlob sealed;
    if (!::CryptProtectData(&plain, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            sealed.get())) {
      error = last_error();
      return {};
    }
    std::string text = base64(sealed.bytes());
    if (text.empty()) error = last_error();
    return text;
  }

  [[nodiscard]] std::optional<std::string> unprotect(std::string_view text) const override {
    auto sealed_bytes = from_base64(text);
    if (!sealed_bytes) return std::nullopt;
    DATA_BLOB sealed = blob_of(*sealed_bytes);
    DATA_BLOB entropy = blob_of(purpose);
    SystemBlob plain;
    if (!::CryptUnprotectData(&sealed, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              plain.get())) {
      return std::nullopt;
    }
    return std::string(plain.bytes());
  }
};

}  // namespace

std::unique_ptr<DataProtection> user_data_protection() { return std::make_unique<AccountProtection>(); }

}  // namespace tarnwick::platform
