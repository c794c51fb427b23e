// The signature file comes with the update manifest and the public-key text with the build:
// any text must be read or refused, and no signature file verifies data that the trusted key
// did not sign. The input up to its first NUL byte is a signature file's base64 text (also read
// as a public-key file); the bytes after it are the data. Without a NUL, the data is the package
// that the fixed key below signed, so the fuzzer works on signature files for real data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/updater/detail/minisign.hpp"

namespace {

using tarnwick::shell::updater::detail::parse_public_key;
using tarnwick::shell::updater::detail::PublicKey;
using tarnwick::shell::updater::detail::verify_signature;

// A key made for this target alone (minisign -G -W), as the build takes it: the base64 text of
// its public-key file. Its secret half is not kept.
constexpr std::string_view public_key_file =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTE0MDdBRjAxRjM1M0IwQQpSV1FLT3pVZjhIcEFvU1l5WURrN2M0TFdE"
    "RFdENnlla1I5c09CdTA4VVlTK2tHK2l1UmcyVk5SdAo=";
// The one message the key signed; the seed corpus holds its signature files.
constexpr std::string_view signed_package = "the package the fuzz target trusts\n";
// Its prehashed signature file (minisign -S), as base64 text.
constexpr std::string_view package_signature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRS096VWY4SHBBb2RCMThRbjNUVEJEMjZt"
    "YXZKNkRHTXlVcjZZdmNNZHkvTDgvY1VIT0U5R3dWbTN3WHlMaWVNSlBUL2k1eDNRSVB5UGFrdnpXYkhRdWJaaUtzTEFqUFFzPQp0cnVzdGVk"
    "IGNvbW1lbnQ6IHRhcm53aWNrIGZ1enogc2VlZApPaEFLMDhXTjZQa002Wkc5dC9TUkVjbVF0R0krWVRkT0p1UFR4WkVoZGNhWXg3cDg4c2lt"
    "ZmlhMUdySmZINlBqU1hQSzVwUjVWREpkdWRSaURPRGdCdz09Cg==";

void require(bool condition) {
  if (!condition) std::abort();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const PublicKey& trusted_key() {
  static const PublicKey key = [] {
    const auto parsed = parse_public_key(public_key_file);
    require(parsed.has_value());
    return *parsed;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The target checks something only while the real pair verifies and a changed message fails.
  require(!verify_signature(bytes_of(signed_package), package_signature, trusted_key()));
  require(verify_signature(bytes_of("another package\n"), package_signature, trusted_key()).has_value());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  const std::string_view message = nul == std::string_view::npos ? signed_package : input.substr(nul + 1);

  if (const auto key = parse_public_key(file)) {
    const auto again = parse_public_key(file);
    require(again && again->key == key->key && again->key_id == key->key_id);
  }

  const auto verdict = verify_signature(bytes_of(message), file, trusted_key());
  require(verdict == verify_signature(bytes_of(message), file, trusted_key()));
  // Only the trusted key's own signature of the one package it signed verifies.
  if (!verdict) require(message == signed_package);
  if (verdict) require(!verdict->empty());
  return 0;
}
