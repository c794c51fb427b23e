/*
 * Validates, repairs and inspects UTF-8 byte strings. sequence_length checks one sequence against
 * the well-formed byte ranges and drives both is_valid_utf8 and utf8_lossy, while invalid_run
 * decides how many bad bytes each U+FFFD in utf8_lossy stands for. next_code_point decodes without
 * checking, so trim_unicode depends on its caller passing valid text; has_control_or_line_break
 * reads raw bytes and needs no validation.
 */
#include "text/utf8.hpp"

namespace tarnwick::text {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when it is ill-formed.
// Follows the table of well-formed byte sequences (no overlongs, no surrogates, ≤ U+10FFFF).
std::size_t sequence_length(std::string_view s, std::size_t i) noexcept {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned b0 = byte(i);
  // left counts the bytes from i to the end, so cont fails for any k past it and a truncated
  // sequence gets length 0 instead of being read out of bounds.
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < left && byte(i + k) >= lo && byte(i + k) <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  // E0 needs a second byte of A0 or more and ED one of 9F or less, because E0 80 80 is overlong
  // and ED A0 80 encodes a surrogate.
  if (b0 == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// How many bytes one U+FFFD replaces: the maximal prefix of a well-formed sequence, at least 1.
std::size_t invalid_run(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t expect = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expect = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expect = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expect = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start any sequence, so each one becomes its
    // own U+FFFD.
    return 1;
  }
  // Only the second byte has narrowed bounds, as in sequence_length. The first byte that cannot
  // continue ends the run and is not consumed. Example: E0 A0 41 gives k = 2, so one U+FFFD
  // replaces E0 A0 and 41 is then copied as A.
  std::size_t k = 1;
  while (k < expect && i + k < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto n = sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Valid input is returned as a copy, so the rebuilding loop below runs only when some sequence
  // is bad.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // A replacement can turn one bad byte into three, so the output may outgrow s.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto n = sequence_length(s, i);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_run(s, i);
    }
  }
  return out;
}

bool is_unicode_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> char32_t {
    // A continuation byte past the end reads as 0 instead of out of bounds, and the clamp below
    // keeps i at or below s.size().
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3Fu : 0;
  };
  char32_t cp = 0;
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
  } else if (b0 < 0xE0) {
    cp = ((b0 & 0x1Fu) << 6) | cont(1);
    i += 2;
  } else if (b0 < 0xF0) {
    cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
  } else {
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
  }
  if (i > s.size()) i = s.size();
  return cp;
}

std::string_view trim_unicode(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u) --start;
    std::size_t probe = start;
    if (!is_unicode_space(next_code_point(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool has_control_or_line_break(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    const auto next = [&](std::size_t k) {
      return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    };
    // C1 controls are C2 80 to C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return true;
    if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return true;
  }
  return false;
}

}  // namespace tarnwick::text
