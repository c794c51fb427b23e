#include "token.hpp"

#include <array>
#include <stdexcept>

#include <sodium.h>

namespace tarnwick::ipc_bridge {
namespace {
constexpr std::size_t token_bytes = 32;
}  // namespace

std::string new_token() {
  if (sodium_init() < 0) throw std::runtime_error("the system's random source is not available");
  std::array<unsigned char, token_bytes> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex(token_bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

// The length is no secret (every token has 64 digits); the content is compared in constant time.
bool token_matches(std::string_view token, std::string_view offered) {
  return offered.size() == token.size() && sodium_memcmp(token.data(), offered.data(), token.size()) == 0;
}

}  // namespace tarnwick::ipc_bridge
