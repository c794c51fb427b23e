// The signature file comes with the update manifest and the public-key text with the build:
// any text must be read or refused, and no signature file verifies data that the trusted key
// did not sign. The input up to its first NUL byte is a signature file's base64 text (also read
// as a public-key file); the bytes after it are the data. Without a NUL, the data is the package
// that the fixed key below signed, so the fuzzer works on signature files for real data.
//
// A signature file that verifies also carries the trusted comment it was signed with. A second
// key, made here with its secret half, signs the input up to its first NUL as a trusted comment;
// the file made for it carries the bytes after the NUL as its comment (without a NUL, the comment
// signed). It verifies when its comment line carries the comment signed (a CRLF line end
// allowed), and only then; the same file with one bit of the comment changed never verifies.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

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

// The key that signs the fuzzer's comments: made from a fixed seed, so every run has the same.
struct SigningKey {
  PublicKey public_key;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  // The package's prehashed signature, the same for every comment.
  std::array<std::uint8_t, crypto_sign_BYTES> package_signature{};
};

std::string base64_of(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

const SigningKey& signing_key() {
  static const SigningKey key = [] {
    require(sodium_init() >= 0);
    SigningKey made;
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x5a);
    crypto_sign_seed_keypair(made.public_key.key.data(), made.secret.data(), seed.data());
    made.public_key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(signed_package).data(), signed_package.size(),
                       nullptr, 0);
    crypto_sign_detached(made.package_signature.data(), nullptr, hash.data(), hash.size(),
                         made.secret.data());
    return made;
  }();
  return key;
}

// The base64 text of a prehashed signature file of the package, its trusted comment signed as
// `signed_comment` and written as `written_comment`.
std::string signature_file(std::string_view signed_comment, std::string_view written_comment) {
  const SigningKey& key = signing_key();
  std::vector<std::uint8_t> global_message(key.package_signature.begin(), key.package_signature.end());
  global_message.insert(global_message.end(), signed_comment.begin(), signed_comment.end());
  std::array<std::uint8_t, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                       key.secret.data());

  std::vector<std::uint8_t> signature_line = {'E', 'D'};
  signature_line.insert(signature_line.end(), key.public_key.key_id.begin(), key.public_key.key_id.end());
  signature_line.insert(signature_line.end(), key.package_signature.begin(), key.package_signature.end());
  const std::string file = "untrusted comment: signed by the fuzz target\n" + base64_of(signature_line) +
                           "\ntrusted comment: " + std::string(written_comment) + "\n" + base64_of(global) +
                           "\n";
  return base64_of(bytes_of(file));
}

// Whether the comment line carries `signed_comment`: the line holds it byte for byte, or with
// the carriage return of a CRLF line end after it (the reader drops one). A line feed ends the
// line, so a comment that holds one can't be carried at all.
bool carries(std::string_view written_comment, std::string_view signed_comment) {
  if (signed_comment.find('\n') != std::string_view::npos) return false;
  if (written_comment == signed_comment) return !signed_comment.ends_with('\r');
  return written_comment.size() == signed_comment.size() + 1 && written_comment.ends_with('\r') &&
         written_comment.starts_with(signed_comment);
}

void check_trusted_comment(std::string_view signed_comment, std::string_view written_comment) {
  const PublicKey& key = signing_key().public_key;
  const bool verifies =
      !verify_signature(bytes_of(signed_package), signature_file(signed_comment, written_comment), key);
  require(verifies == carries(written_comment, signed_comment));
  if (signed_comment.empty()) return;
  std::string changed(signed_comment);
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
  require(
      verify_signature(bytes_of(signed_package), signature_file(signed_comment, changed), key).has_value());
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

  check_trusted_comment(file, nul == std::string_view::npos ? file : message);
  return 0;
}
