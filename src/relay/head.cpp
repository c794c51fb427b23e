/*
 * Parses and builds HTTP heads for the relay, each function taking plain string views and keeping
 * no state. A head's first line is split by `first_line` and then either cut into request words or
 * read for a status. Header lookups go through `each_header`, which scans the CRLF-separated lines
 * of a lossily decoded copy and hands each matching value to a callback. Both `find_header` and
 * the Host check `names_relay_host` are built on it. The file also defines the relay's error
 * category and formats the PAC and 404 replies.
 */
#include "relay/head.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tarnwick::relay {

using text::iequals_ascii;

namespace {

class RelayCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "relay"; }
  // Only `head_too_large` has its own text; any other value gets the generic "relay error".
  [[nodiscard]] std::string message(int ev) const override {
    switch (static_cast<RelayErrc>(ev)) {
      case RelayErrc::head_too_large:
        return "request head too large";
    }
    return "relay error";
  }
  // Every code of this category maps to the same condition, whatever its value.
  [[nodiscard]] std::error_condition default_error_condition(int ev) const noexcept override {
    (void)ev;
    return std::errc::invalid_argument;  // the nearest portable kind to "invalid data"
  }
};

// Splits valid UTF-8 text into its first two runs of non-white-space code points.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < line.size() && found < 2) {
    std::size_t next = i;
    // `next_code_point` moves `next` past one code point, so the loop steps by whole code points.
    // Its input must be valid UTF-8, which `parse_request_line` gets by decoding lossily first.
    if (text::is_unicode_space(text::next_code_point(line, next))) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size()) {
      next = i;
      if (text::is_unicode_space(text::next_code_point(line, next))) break;
      i = next;
    }
    // A line with fewer than two words leaves the missing ones as empty views. For example, "GET
    // /x HTTP/1.1" gives "GET" and "/x".
    words[found++] = line.substr(start, i - start);
  }
  return {words[0], words[1]};
}

std::string_view first_line(std::string_view head) noexcept {
  const auto end = find_bytes(head, "\r\n");
  // With no CRLF, the whole head counts as its first line.
  return end ? head.substr(0, *end) : head;
}

}  // namespace

const std::error_category& relay_category() noexcept {
  static const RelayCategory category;
  return category;
}

std::error_code make_error_code(RelayErrc e) noexcept { return {static_cast<int>(e), relay_category()}; }

std::optional<std::size_t> find_bytes(std::string_view haystack, std::string_view pattern) noexcept {
  if (haystack.size() < pattern.size()) return std::nullopt;
  const auto pos = haystack.find(pattern);
  if (pos == std::string_view::npos) return std::nullopt;
  return pos;
}

namespace {

// Calls `take` with the trimmed value of each header line named `name`, in order, until it
// answers false.
template <class Take>
void each_header(std::string_view head, std::string_view name, Take take) {
  // The values passed to `take` point into `decoded`, so they die when this returns; `find_header`
  // copies its value for that reason.
  const std::string decoded = text::utf8_lossy(head);
  std::string_view rest(decoded);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // A last line without a CRLF is still examined. Lines without a colon, such as the empty line,
    // are skipped.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals_ascii(text::trim_unicode(line.substr(0, colon)), name)) {
      if (!take(text::trim_unicode(line.substr(colon + 1)))) return;
    }
  }
}

// "127.0.0.1" or "localhost" in any letter case, then nothing or ":" and the port in decimal.
bool is_relay_authority(std::string_view value, std::uint16_t port) {
  // The port is split at the last colon. With port 8080, "localhost:8080" passes, while
  // "localhost:" and "localhost:08080" fail the exact string compare.
  const auto colon = value.rfind(':');
  const std::string_view host = value.substr(0, colon);
  if (host != loopback_host && !iequals_ascii(host, "localhost")) return false;
  return colon == std::string_view::npos || value.substr(colon + 1) == std::to_string(port);
}

}  // namespace

std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  std::optional<std::string> found;
  each_header(head, name, [&found](std::string_view value) {
    found = std::string(value);
    return false;
  });
  return found;
}

bool names_relay_host(std::string_view head, std::uint16_t port) {
  std::size_t hosts = 0;
  bool ours = false;
  each_header(head, "host", [&](std::string_view value) {
    // A second Host header resets `ours` to false and returns false to stop the scan, so only a
    // head with exactly one matching Host passes.
    ours = ++hosts == 1 && is_relay_authority(value, port);
    return hosts == 1;
  });
  return ours;
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  std::string_view digits = text::trim_unicode(*value);
  // `from_chars` takes no "+" for unsigned types, so one is removed here. For example, " +42 "
  // gives 42, while "4 2" fails the full-length check and an overflow fails on `ec`.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::uint16_t parse_status(std::string_view head) noexcept {
  // Only ASCII white space parts the words here: a no-break or ideographic space belongs to the
  // word it stands in, so an answer that uses one has no readable status.
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto line = first_line(head);
  if (!text::is_valid_utf8(line)) return 0;
  const auto version = line.find_first_not_of(blanks);
  if (version == std::string_view::npos) return 0;
  const auto gap = line.find_first_of(blanks, version);
  if (gap == std::string_view::npos) return 0;
  const auto start = line.find_first_not_of(blanks, gap);
  if (start == std::string_view::npos) return 0;
  // When no blank follows, npos minus start exceeds the size and `substr` stops at the line's end.
  // In "HTTP/1.1 407 Auth" the word is "407".
  std::string_view word = line.substr(start, line.find_first_of(blanks, start) - start);
  if (word.front() == '+') word.remove_prefix(1);
  // from_chars would take a sign of its own; after the one "+" only digits may follow.
  if (word.empty() || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
  // A value above 65535, such as "70000", overflows `uint16_t` and yields 0.
  return ec == std::errc{} && end == word.data() + word.size() ? status : 0;
}

RequestLine parse_request_line(std::string_view head) {
  const std::string line = text::utf8_lossy(first_line(head));
  const auto [method, target] = first_two_words(line);
  return {std::string(method), std::string(target)};
}

bool is_local_request(const RequestLine& line) noexcept {
  return (iequals_ascii(line.method, "GET") || iequals_ascii(line.method, "HEAD")) && !line.target.empty() &&
         line.target.front() == '/';
}

// "/proxy.pac?x=1" gives "/proxy.pac".
std::string_view local_path(std::string_view target) noexcept { return target.substr(0, target.find('?')); }

std::string_view http_meter_host(std::string_view target) noexcept {
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
    target.remove_prefix(scheme + 3);
  }
  target = target.substr(0, target.find('/'));
  return connect_meter_host(target);
}

std::string_view connect_meter_host(std::string_view target) noexcept {
  // The last colon is used, so "[::1]:443" gives "[::1]" and a target without a port is returned
  // whole.
  const auto colon = target.rfind(':');
  return colon == std::string_view::npos ? target : target.substr(0, colon);
}

namespace replies {
std::string pac(std::string_view pac) {
  // The Content-Length is the PAC text's size in bytes, and the body follows the empty line
  // directly.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: "
      "{}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      pac.size(), pac);
}

std::string not_found() {
  return fmt::format(
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      product_name.size(), product_name);
}
}  // namespace replies

}  // namespace tarnwick::relay
