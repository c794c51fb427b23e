// The pure pieces of the relay's HTTP handling: searching, header lookup, numbers, request lines,
// meter hosts and the replies the relay writes itself.

#include "relay/head.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

using namespace std::string_literals;

// The cases cover a match that begins inside an earlier partial match ("aaab" gives 2), the CR LF
// CR LF terminator found at its first position, a pattern longer than the haystack, an empty
// haystack, and a whole-string match at 0.
TEST(FindBytes, ReturnsTheFirstOccurrence) {
  struct Case {
    std::string_view haystack;
    std::string_view pattern;
    std::optional<std::size_t> found;
  };
  const std::vector<Case> cases{
      {"abc", "b", 1},
      {"aaab", "ab", 2},
      {"a\r\n\r\nb\r\n\r\n", "\r\n\r\n", 1},
      {"\r\n\r", "\r\n\r\n", std::nullopt},
      {"ab", "abc", std::nullopt},
      {"", "x", std::nullopt},
      {"xyz", "xyz", 0},
      {"zzzxyz", "xyz", 3},
      {"abc", "d", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_bytes(c.haystack, c.pattern), c.found) << c.haystack << " / " << c.pattern;
  }
}

TEST(FindHeader, FindsTheFirstMatchingLineTrimmed) {
  struct Case {
    const char* name;
    std::string head;
    std::string_view wanted;
    std::optional<std::string> value;
  };
  // Names match without regard to letter case and only as whole names, only the first colon
  // splits, and the first matching line wins, the very first line of the head included. Lines end
  // only at CR LF, so a bare LF stays inside the value, and the final empty line is optional.
  // Trimming also removes non-ASCII white space, and bytes that are not valid UTF-8 come back as
  // U+FFFD.
  const std::vector<Case> cases{
      {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "content-type", "text/html"},
      {"any letter case", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 5\r\n\r\n", "CONTENT-LENGTH", "5"},
      {"white space around name and value", "HTTP/1.1 200 OK\r\n \t Content-Type \t:  a/b \t\r\n\r\n",
       "content-type", "a/b"},
      {"value holding a colon", "HTTP/1.1 302 Found\r\nLocation: http://a:80/x?y=1:2\r\n\r\n", "location",
       "http://a:80/x?y=1:2"},
      {"first of two", "HTTP/1.1 200 OK\r\nX-A: one\r\nx-a: two\r\n\r\n", "x-a", "one"},
      {"empty value", "HTTP/1.1 200 OK\r\nX-Empty:\r\n\r\n", "x-empty", ""},
      {"absent", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", "content-length", std::nullopt},
      {"lines without a colon are skipped", "HTTP/1.1 200 OK\r\ngarbage\r\nX: 1\r\n\r\n", "garbage",
       std::nullopt},
      {"the first line takes part", "Host: first\r\nHost: second\r\n\r\n", "host", "first"},
      {"only CR LF splits lines", "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\n", "b", std::nullopt},
      {"a bare LF stays in the value", "HTTP/1.1 200 OK\r\nA: 1\nB: 2\r\n\r\n", "a", "1\nB: 2"},
      {"Unicode white space is trimmed", "HTTP/1.1 200 OK\r\nX:\xC2\xA0v\xE2\x80\x83\r\n\r\n", "x", "v"},
      {"invalid UTF-8 becomes U+FFFD", "HTTP/1.1 200 OK\r\nX: a\xFF\r\n\r\n", "x", "a\xEF\xBF\xBD"},
      {"a name is not a prefix match", "HTTP/1.1 200 OK\r\nContent-Type-X: a\r\n\r\n", "content-type",
       std::nullopt},
      {"head without an empty line", "HTTP/1.1 200 OK\r\nX: tail", "x", "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_header(c.head, c.wanted), c.value) << c.name;
  }
}

TEST(ParseContentLength, AcceptsTrimmedDecimalWithOnePlus) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::uint64_t> length;
  };
  // Surrounding white space and at most one leading '+' are allowed, and the rest must be decimal
  // digits. 18446744073709551615 is 2^64 - 1, and one more overflows to nullopt; an absent header
  // also gives nullopt.
  const std::vector<Case> cases{
      {"1234", 1234},
      {" 1234 ", 1234},
      {"\t42\t", 42},
      {"+77", 77},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"12ab", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+ 1", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_content_length(c.value), c.length) << (c.value ? *c.value : "(absent)");
  }
}

TEST(ParseStatus, ReadsTheSecondWordAsAnUnsigned16BitNumber) {
  struct Case {
    std::string head;
    std::uint16_t status;
  };
  // 0 doubles as the failure value, so a literal status of 0 cannot be told apart from an
  // unparsable line. The number must be the whole second word of the first line: leading white
  // space is skipped, runs of spaces or tabs separate words, and trailing letters or a hex prefix
  // fail. Invalid UTF-8 in the first line fails the whole parse, while the same bytes in a later
  // header do not matter.
  const std::vector<Case> cases{
      {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", 407},
      {"HTTP/1.0 403\r\n\r\n", 403},
      {"HTTP/1.1    201   Created\r\n\r\n", 201},
      {"HTTP/1.1\t204\r\n\r\n", 204},
      {"HTTP/1.1 204", 204},
      {"  HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 099 Low\r\n\r\n", 99},
      {"HTTP/1.1 999 High\r\n\r\n", 999},
      // One leading "+" is taken, and the number is any decimal that fits in 16 bits.
      {"HTTP/1.1 +200 OK\r\n\r\n", 200},
      {"HTTP/1.1 +404 Not Found\r\n\r\n", 404},
      {"HTTP/1.1 20 Short\r\n\r\n", 20},
      {"HTTP/1.1 2000 Long\r\n\r\n", 2000},
      {"HTTP/1.1 0200 Padded\r\n\r\n", 200},
      {"HTTP/1.1 0 Zero\r\n\r\n", 0},
      {"HTTP/1.1 65535 Max\r\n\r\n", 65535},
      {"HTTP/1.1 65536 Over\r\n\r\n", 0},
      {"HTTP/1.1 99999999999999999999 Far over\r\n\r\n", 0},
      {"HTTP/1.1 + 200\r\n\r\n", 0},
      {"HTTP/1.1 ++200 OK\r\n\r\n", 0},
      {"HTTP/1.1 +-200 OK\r\n\r\n", 0},
      {"HTTP/1.1 -1 Minus\r\n\r\n", 0},
      {"HTTP/1.1 2OO OK\r\n\r\n", 0},
      {"HTTP/1.1 200OK\r\n\r\n", 0},
      {"HTTP/1.1 0x10 Hex\r\n\r\n", 0},
      // Only ASCII white space parts the words, and only ASCII digits make the number.
      {"HTTP/1.1\xC2\xA0"
       "200 OK\r\n\r\n",
       0},
      {"HTTP/1.1 200\xC2\xA0OK\r\n\r\n", 0},
      {"HTTP/1.1\xE3\x80\x80"
       "200 OK\r\n\r\n",
       0},
      {"HTTP/1.1 200\xE3\x80\x80OK\r\n\r\n", 0},
      {"HTTP/1.1 \xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90 OK\r\n\r\n", 0},
      {"HTTP/1.1 +\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x90 OK\r\n\r\n", 0},
      {"200 OK\r\n\r\n", 0},
      {"HTTP/1.1\r\n\r\n", 0},
      {"HTTP/1.1 \r\n\r\n", 0},
      {"HTTP/1.1\r\n200 on the second line\r\n\r\n", 0},
      {"", 0},
      {"HTTP/1.1 200 \xFF\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_status(c.head), c.status) << c.head;
  }
}

TEST(ParseRequestLine, SplitsTheFirstLineIntoMethodAndTarget) {
  struct Case {
    std::string head;
    std::string method;
    std::string target;
  };
  // Both words come from the first line only; extra words are ignored, a missing target is empty,
  // and a head that opens with CR LF has an empty first line, so both are empty. Unlike
  // parse_status, non-ASCII white space separates words here and invalid bytes become U+FFFD
  // instead of failing. The method keeps its letter case.
  const std::vector<Case> cases{
      {"GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", "GET", "http://a.example/x"},
      {"CONNECT a.example:443 HTTP/1.1\r\n\r\n", "CONNECT", "a.example:443"},
      {"  get   /proxy.pac   HTTP/1.1  \r\n\r\n", "get", "/proxy.pac"},
      {"GET\t/x\tHTTP/1.1\r\n\r\n", "GET", "/x"},
      {"GET\xE2\x80\x83/x HTTP/1.1\r\n\r\n", "GET", "/x"},
      {"GET /x a b c d\r\n\r\n", "GET", "/x"},
      {"GET\r\n\r\n", "GET", ""},
      {"GET /partial", "GET", "/partial"},
      {"\r\nGET / HTTP/1.1\r\n\r\n", "", ""},
      {"", "", ""},
      {"G\xFFT / HTTP/1.1\r\n\r\n", "G\xEF\xBF\xBDT", "/"},
  };
  for (const auto& c : cases) {
    const auto line = parse_request_line(c.head);
    EXPECT_EQ(line.method, c.method) << c.head;
    EXPECT_EQ(line.target, c.target) << c.head;
  }
}

TEST(IsLocalRequest, NeedsGetOrHeadAndATargetBeginningWithSlash) {
  struct Case {
    std::string method;
    std::string target;
    bool local;
  };
  // The method is compared without regard to letter case and must be exactly GET or HEAD; the
  // target must start with '/', so absolute URLs, bare names and empty targets are not local.
  const std::vector<Case> cases{
      {"GET", "/proxy.pac", true},   {"get", "/proxy.pac", true},
      {"HEAD", "/", true},           {"hEaD", "/anything?x", true},
      {"POST", "/proxy.pac", false}, {"CONNECT", "/", false},
      {"GET", "http://a/", false},   {"GET", "", false},
      {"GETS", "/", false},          {"", "/proxy.pac", false},
      {"GET", "proxy.pac", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_request({c.method, c.target}), c.local) << c.method << " " << c.target;
  }
}

// Everything from the first '?' on is dropped and nothing else is checked, so "?x" yields an empty
// path.
TEST(LocalPath, StopsAtTheFirstQuestionMark) {
  EXPECT_EQ(local_path("/proxy.pac"), "/proxy.pac");
  EXPECT_EQ(local_path("/proxy.pac?v=1"), "/proxy.pac");
  EXPECT_EQ(local_path("/a?b?c"), "/a");
  EXPECT_EQ(local_path("/?"), "/");
  EXPECT_EQ(local_path("?x"), "");
}

TEST(MeterHost, TakesTheHostOfATarget) {
  struct Case {
    std::string_view target;
    std::string_view http;
    std::string_view connect;
  };
  const std::vector<Case> cases{
      {"http://site.example:8080/path?q=1", "site.example", "http://site.example"},
      {"http://site.example/path", "site.example", "http"},
      {"http://site.example", "site.example", "http"},
      {"site.example:443", "site.example", "site.example"},
      {"site.example", "site.example", "site.example"},
      {"/path", "", "/path"},
      {"http://[::1]:8080/", "[::1]", "http://[::1]"},
      {"[::1]:443", "[::1]", "[::1]"},
      {"http://a/b://c", "a", "http://a/b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_meter_host(c.target), c.http) << c.target;
    EXPECT_EQ(connect_meter_host(c.target), c.connect) << c.target;
  }
}

// Byte-for-byte comparison. Every reply ends its head with an empty line and states Content-Length
// so the client knows where the body ends; bad_gateway is the one 502 without an X-Relay-Error
// header, and not_found carries an 8-byte body.
TEST(Replies, AreTheExactBytes) {
  EXPECT_EQ(
      replies::bandwidth_limit,
      "HTTP/1.1 503 Service Unavailable\r\nX-Relay-Error: bandwidth-limit\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(replies::tunnel_open, "HTTP/1.1 200 Connection Established\r\n\r\n");
  EXPECT_EQ(replies::upstream_unreachable,
            "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: upstream-unreachable\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(replies::auth_failed,
            "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: proxy-auth-failed\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(
      replies::connect_refused,
      "HTTP/1.1 502 Bad Gateway\r\nX-Relay-Error: upstream-connect-failed\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(replies::bad_gateway, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(
      replies::lean_drop,
      "HTTP/1.1 204 No Content\r\nX-Relay-Lean: dropped\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(replies::not_found(),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: close\r\n"
            "\r\nTarnwick");
}

TEST(Replies, PacCarriesTheScriptLengthInBytes) {
  const std::string header =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: ";
  const std::string tail = "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  // An empty script still gets an explicit Content-Length of 0 and the blank line.
  EXPECT_EQ(replies::pac(""), header + "0" + tail);
  EXPECT_EQ(replies::pac("function FindProxyForURL(u, h) { return \"DIRECT\"; }"),
            header + "51" + tail + "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  // Content-Length counts bytes rather than characters: this script shows 8 characters but holds a
  // two-byte UTF-8 sequence, so it is 9 bytes long.
  EXPECT_EQ(replies::pac("// caf\xC3\xA9\n"), header + "9" + tail + "// caf\xC3\xA9\n");
}

TEST(RelayError, HeadTooLargeHasItsText) {
  // RelayErrc converts implicitly to std::error_code in the "relay" category, so it prints and
  // compares like any other error code, and a nonzero code tests true.
  const std::error_code ec = RelayErrc::head_too_large;
  EXPECT_EQ(ec.message(), "request head too large");
  EXPECT_EQ(ec.category().name(), "relay"s);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace tarnwick::relay
