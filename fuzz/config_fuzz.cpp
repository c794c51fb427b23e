// config.json may have been edited by hand or cut short; reading it must never crash.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.hpp"
#include "settings/settings_file.hpp"

namespace {

// A stand-in that never recovers a protected password, like another user's key would.
class NoProtection final : public tarnwick::platform::DataProtection {
 public:
  std::string protect(std::string_view bytes, std::error_code& error) const override {
    error.clear();
    return std::string(bytes);
  }
  std::optional<std::string> unprotect(std::string_view) const override { return std::nullopt; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const NoProtection protection;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tarnwick::settings::parse_settings(text, protection);
  return 0;
}
