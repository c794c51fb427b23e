#pragma once
// minisign signatures: the public key the program trusts and the check of a package against
// the signature file that the update manifest carries.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::shell::updater::detail {

/// An Ed25519 public key with the minisign key id it is known by.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

/// The key in the base64 text of a minisign public-key file (an untrusted-comment line and the
/// key line); none when the text is not one.
std::optional<PublicKey> parse_public_key(std::string_view base64_file);

/// Checks `data` against the base64 text of a minisign signature file: the key id, the
/// signature (of the data itself, or of its BLAKE2b-512 hash for a prehashed signature) and the
/// signature of the trusted comment. None when all three verify, else why not.
std::optional<std::string> verify_signature(std::span<const std::uint8_t> data, std::string_view base64_file,
                                            const PublicKey& key);

/// Hands the data to its argument, in one piece or in many, in order; why the data could not be
/// read, if it could not.
using DataSource =
    std::function<std::optional<std::string>(const std::function<void(std::span<const std::uint8_t>)>& take)>;

/// The same check of data too large to hold in memory at once. A prehashed signature's hash is
/// made as `pieces` hands the data over, so only one piece is needed at a time; a legacy
/// signature is of the data itself, and Ed25519 checks it whole: `whole` then hands all of it
/// over in one piece. A failure to read the data is answered as its source gave it.
std::optional<std::string> verify_signature(const DataSource& pieces, const DataSource& whole,
                                            std::string_view base64_file, const PublicKey& key);

}  // namespace tarnwick::shell::updater::detail
