/*
 * Test helpers for the proxy simulator. A Basic proxy credential line is built with a hand-written
 * padded base64 encoder. The echo coroutine serves one HTTP request per socket: it reads the head
 * up to the blank line, then reads the body either by Content-Length or up to the client's end of
 * stream. It answers 200 with `Connection: close`, and the body of that answer is every byte it
 * received.
 */
#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace upstream_sim_test {
namespace {

using asio::ip::tcp;

// Lower case, because it is searched for in a lowered head. Header-name case is therefore free,
// but the value must be exactly "1" after one space.
constexpr std::string_view until_close_header = "x-body-until-close: 1";

// Each char goes through unsigned char before tolower, which keeps bytes above 0x7F out of the
// negative range tolower does not accept.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Standard padded base64. Each 3-byte group becomes a 24-bit value, read as four 6-bit alphabet
// indexes. A final group of `take` bytes emits take+1 characters and pads with '='. For example, 1
// byte gives 2 characters and "==", and 2 bytes give 3 characters and "=".
std::string base64(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto take = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Missing bytes of a short final group shift in as zero, so the group still fills 24 bits.
      group = (group << 8) | (j < take ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j)
      out.push_back(j <= take ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
  }
  return out;
}

// Returns 0 when the header is absent or its value does not parse. Matching "\r\n" first means
// only a header name at the start of a line counts. 17 is the length of the searched text, so
// `value` starts just after the colon.
std::size_t content_length(std::string_view head) {
  const auto lowered = lower(head);
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  auto value = std::string_view(lowered).substr(at + 17);
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  std::size_t length = 0;
  // from_chars stops at the first non-digit, such as the trailing '\r', and leaves `length` at 0
  // on failure.
  std::from_chars(value.data(), value.data() + value.size(), length);
  return length;
}

asio::awaitable<void> echo(tcp::socket socket) {
  std::string received;
  // head_size counts up to and including the blank line. `received` may already hold body bytes
  // read past it.
  const auto head_size = co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                                                         asio::use_awaitable);
  const std::string_view head(received.data(), head_size);
  if (lower(head).find(until_close_header) != std::string::npos) {
    std::error_code end;
    // redirect_error turns the expected end-of-stream error into `end` instead of an exception, so
    // the reply is still sent.
    co_await asio::async_read(socket, asio::dynamic_buffer(received),
                              asio::redirect_error(asio::use_awaitable, end));
  } else if (const auto wanted = head_size + content_length(head); received.size() < wanted) {
    co_await asio::async_read(socket, asio::dynamic_buffer(received),
                              asio::transfer_exactly(wanted - received.size()), asio::use_awaitable);
  }
  // Content-Length covers the whole echoed request, head included, because the reply body is
  // `received` unchanged.
  const auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 received.size(), received);
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

}  // namespace

// For example, ("acct", "pw") encodes "acct:pw". The trailing CRLF lets callers paste the line
// straight into a request head.
std::string proxy_authorization(std::string_view user, std::string_view password) {
  return fmt::format("Proxy-Authorization: Basic {}\r\n", base64(fmt::format("{}:{}", user, password)));
}

// The loopback server is built around `echo`, which takes a socket and serves one request on it.
EchoServer::EchoServer() : server_(echo) {}

}  // namespace upstream_sim_test
