/*
 * Checks the Basic credentials of a proxied request and picks the simulated exit address it leaves
 * from. read_basic decodes the header value into a user and password. authorize compares the
 * password and lets parse_user_name split the user name into account, country, geo and session.
 * ExitAssigner::assign hashes country, geo and session with FNV-1a into a pool of 762 addresses
 * spread over three documentation /24 networks. The only mutable state is ExitAssigner's atomic
 * rotation counter.
 */
#include "identity.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text.hpp"

namespace tarnwick::upstream_sim {
namespace {

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view basic_scheme = "basic";
constexpr std::size_t session_digits = 6;
// TEST-NET-1, -2 and -3: addresses that can never be mistaken for a real exit.
constexpr std::array<std::string_view, 3> exit_networks = {"192.0.2.", "198.51.100.", "203.0.113."};
// Hosts 1 to 254 of each /24, leaving out .0 and .255, so the pool holds 3 × 254 = 762 addresses.
constexpr std::uint64_t hosts_per_network = 254;
constexpr std::uint64_t exit_pool_size = exit_networks.size() * hosts_per_network;
constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
constexpr std::uint64_t fnv_prime = 1099511628211ULL;

int base64_value(char c) {
  const auto at = base64_alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool is_session(std::string_view session) {
  // Besides "rotate", a session must be exactly six ASCII digits, such as "004217".
  if (session == rotate_session) return true;
  return session.size() == session_digits &&
         std::ranges::all_of(session, [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = fnv_offset;
  // This is 64-bit FNV-1a. The unsigned multiply wraps modulo 2^64 by design.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * fnv_prime;
  return hash;
}

std::string exit_at(std::uint64_t index) {
  index %= exit_pool_size;
  return fmt::format("{}{}", exit_networks[index / hosts_per_network], index % hosts_per_network + 1);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  // An empty text passes every check and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text.substr(0, text.size() - padding)) {
    const int value = base64_value(c);
    // An '=' anywhere but the tail is not in the alphabet, so it is refused here.
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    pending += 6;
    // pending stays below 8 after each step, so bits older than the current byte fall off the top
    // of the 32-bit word harmlessly. For "TQ==", the values 19 and 16 make 12 bits: one byte, 77,
    // is emitted, and 4 zero bits are left over.
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>((bits >> pending) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two encodings would decode to the same bytes.
  if ((bits & ((1U << pending) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<BasicCredentials> read_basic(std::string_view header_value) {
  header_value = trim_blanks(header_value);
  const auto space = header_value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!equals_ignoring_case(header_value.substr(0, space), basic_scheme)) return std::nullopt;
  // The token is everything after the first space, trimmed, and the scheme is matched without
  // regard to case.
  const auto decoded = decode_base64(trim_blanks(header_value.substr(space)));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The split is at the first colon, so the user name cannot hold a colon but the password can.
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

std::optional<Identity> parse_user_name(std::string_view user_name, std::string_view account) {
  // The account itself may hold hyphens, so it is matched as a prefix rather than split off.
  if (!user_name.starts_with(account) || user_name.substr(account.size(), 1) != "-") return std::nullopt;
  // For account "acme-1", "acme-1-us-newyork-123456" gives country "us", geo "newyork" and session
  // "123456". Country and geo cannot hold hyphens, because the session is everything after the
  // second hyphen.
  const auto rest = user_name.substr(account.size() + 1);
  const auto first = rest.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = rest.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto session = rest.substr(second + 1);
  if (!is_session(session)) return std::nullopt;
  return Identity{std::string(user_name), std::string(rest.substr(0, first)),
                  std::string(rest.substr(first + 1, second - first - 1)), std::string(session)};
}

std::optional<Identity> authorize(const BasicCredentials& credentials, const Account& account) {
  // The password is checked before the user name, and both comparisons are exact.
  if (credentials.password != account.password) return std::nullopt;
  return parse_user_name(credentials.user, account.user);
}

std::string ExitAssigner::assign(const Identity& identity) {
  if (same_exit_) return exit_at(0);
  const auto hash = fnv1a(fmt::format("{}-{}-{}", identity.country, identity.geo, identity.session));
  if (identity.session != rotate_session) return exit_at(hash);
  // Relaxed order is enough, because only the distinct values of fetch_add matter. The counter is
  // shared by all "rotate" identities, so one identity sees a repeated address only after at least
  // 762 rotations in total.
  return exit_at(hash + rotations_.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace tarnwick::upstream_sim
