/*
 * Parses minisign public-key and signature files given as base64 text, and checks data against
 * them with libsodium's Ed25519 and BLAKE2b. Each file is base64-decoded whole and split into
 * lines. Its key or signature line is decoded again into an algorithm tag, a key id and the key or
 * signature bytes. verify_signature compares the key ids, then verifies the data or its 64-byte
 * hash, then the global signature over the signature plus the trusted comment. Only the DataSource
 * that matches the signature's algorithm is read.
 */
#include "shell/updater/detail/minisign.hpp"

#include <algorithm>
#include <vector>

#include <sodium.h>

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view unreadable_text = "the update's signature can't be read";
constexpr std::string_view other_key_text = "the update is signed with another key than this program trusts";
constexpr std::string_view bad_signature_text = "the update's signature does not verify";
constexpr std::string_view bad_comment_text = "the update's trusted comment does not verify";
constexpr std::string_view no_crypto_text = "the signature check could not be set up";

constexpr std::string_view comment_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// "Ed": the signature is of the data itself; "ED": of its BLAKE2b-512 hash.
constexpr std::string_view legacy_algorithm = "Ed";
constexpr std::string_view prehashed_algorithm = "ED";
constexpr std::size_t algorithm_size = 2;
constexpr std::size_t key_id_size = 8;
constexpr std::size_t key_line_size = algorithm_size + key_id_size + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t signature_line_size = algorithm_size + key_id_size + crypto_sign_BYTES;
constexpr std::size_t prehash_size = crypto_generichash_BYTES_MAX;

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Every 4 base64 characters decode to at most 3 bytes, plus 3 spare; for example, 56 characters
  // give 45 bytes of room for at most 42.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is asked for, the decoder can stop at a character it can't use, so the
  // end check is what refuses text with anything left over.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The lines of a file given as base64 text, each without its line end.
std::optional<std::vector<std::string>> lines_of(std::string_view base64_file) {
  // Blanks around the whole text are dropped before decoding; a final line end yields no empty
  // last line, since the loop ends once the text is used up.
  const auto bytes = from_base64(trim(base64_file));
  if (!bytes) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads algorithm.size() bytes without a bound, so callers check the decoded length first.
bool starts_with_algorithm(const std::vector<std::uint8_t>& bytes, std::string_view algorithm) {
  return std::equal(algorithm.begin(), algorithm.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The parts of a signature file.
struct SignatureFile {
  bool prehashed = false;
  std::array<std::uint8_t, key_id_size> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  // Signs the 64 signature bytes followed by the trusted comment's text.
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

std::optional<SignatureFile> parse_signature_file(std::string_view base64_file) {
  const auto lines = lines_of(base64_file);
  if (!lines || lines->size() < 4 || !(*lines)[0].starts_with(comment_prefix) ||
      !(*lines)[2].starts_with(trusted_prefix)) {
    return std::nullopt;
  }
  const auto signature = from_base64((*lines)[1]);
  const auto global = from_base64((*lines)[3]);
  // The signature line must be exactly 2 + 8 + 64 = 74 bytes, and the global signature 64.
  if (!signature || signature->size() != signature_line_size || !global ||
      global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  SignatureFile file;
  if (starts_with_algorithm(*signature, prehashed_algorithm)) {
    file.prehashed = true;
  } else if (!starts_with_algorithm(*signature, legacy_algorithm)) {
    return std::nullopt;
  }
  auto at = signature->begin() + algorithm_size;
  std::copy_n(at, key_id_size, file.key_id.begin());
  std::copy_n(at + key_id_size, crypto_sign_BYTES, file.signature.begin());
  // The trusted comment is the rest of its line after the prefix, with the line end already
  // removed by lines_of.
  file.trusted_comment = (*lines)[2].substr(trusted_prefix.size());
  std::copy(global->begin(), global->end(), file.global_signature.begin());
  return file;
}

bool verifies(std::span<const std::uint8_t> message,
              const std::array<std::uint8_t, crypto_sign_BYTES>& signature, const PublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.key.data()) == 0;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64_file) {
  const auto lines = lines_of(base64_file);
  // The key line decodes to 2 + 8 + 32 = 42 bytes and must carry the "Ed" tag.
  if (!lines || lines->size() < 2 || !(*lines)[0].starts_with(comment_prefix)) return std::nullopt;
  const auto bytes = from_base64((*lines)[1]);
  if (!bytes || bytes->size() != key_line_size || !starts_with_algorithm(*bytes, legacy_algorithm)) {
    return std::nullopt;
  }
  PublicKey key;
  std::copy_n(bytes->begin() + algorithm_size, key_id_size, key.key_id.begin());
  std::copy_n(bytes->begin() + algorithm_size + key_id_size, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

std::optional<std::string> verify_signature(std::span<const std::uint8_t> data, std::string_view base64_file,
                                            const PublicKey& key) {
  // Serves the one span as both sources, in a single piece; reading it never fails.
  const DataSource all = [data](const auto& take) -> std::optional<std::string> {
    take(data);
    return std::nullopt;
  };
  return verify_signature(all, all, base64_file, key);
}

std::optional<std::string> verify_signature(const DataSource& pieces, const DataSource& whole,
                                            std::string_view base64_file, const PublicKey& key) {
  // sodium_init returns 1 when libsodium is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return std::string(no_crypto_text);
  const auto file = parse_signature_file(base64_file);
  if (!file) return std::string(unreadable_text);
  // A different key id is reported before any signature work is done.
  if (file->key_id != key.key_id) return std::string(other_key_text);

  bool verified = false;
  if (file->prehashed) {
    crypto_generichash_state state;
    // Unkeyed BLAKE2b with a 64-byte output, fed piece by piece below.
    crypto_generichash_init(&state, nullptr, 0, prehash_size);
    const auto unread = pieces([&state](std::span<const std::uint8_t> piece) {
      crypto_generichash_update(&state, piece.data(), piece.size());
    });
    if (unread) return unread;
    std::array<std::uint8_t, prehash_size> hash{};
    crypto_generichash_final(&state, hash.data(), hash.size());
    verified = verifies(hash, file->signature, key);
  } else {
    const auto unread =
        whole([&](std::span<const std::uint8_t> data) { verified = verifies(data, file->signature, key); });
    if (unread) return unread;
  }
  if (!verified) return std::string(bad_signature_text);

  // The trusted comment is bound to this signature: its own signature covers both.
  std::vector<std::uint8_t> signature_and_comment(file->signature.begin(), file->signature.end());
  signature_and_comment.insert(signature_and_comment.end(), file->trusted_comment.begin(),
                               file->trusted_comment.end());
  // Verified last, so a mismatched trusted comment is reported only for data whose signature
  // already holds.
  if (!verifies(signature_and_comment, file->global_signature, key)) return std::string(bad_comment_text);
  return std::nullopt;
}

}  // namespace tarnwick::shell::updater::detail
