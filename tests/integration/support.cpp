/*
 * Starts the helper servers the integration tests talk to. The first is `openssl s_server`, run as
 * a child process with a self-signed certificate made first by a blocking `openssl req`. The
 * second is an in-process HTTP origin whose coroutine answers one request per connection with a
 * fixed body. TlsServer's members are set up in declaration order: certificate, key path, process,
 * and then the port parsed from the line the process prints.
 */
#include "support.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "support/eventually.hpp"

namespace tarnwick::integration {
namespace {

using asio::ip::tcp;
// With as_tuple, awaited operations return their error code instead of throwing, so a peer that
// disconnects just ends the coroutine.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// from_chars reads the leading digits and stops at the first other character, so "41234\r" gives
// 41234. Empty text or "70000" sets an error and throws; a zero port is rejected because nothing
// can connect to it.
std::uint16_t parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || port == 0) throw std::runtime_error(fmt::format("no port in '{}'", text));
  return port;
}

// -nodes leaves the key unencrypted so s_server can load it without a passphrase. The localhost
// subjectAltName lets a client that verifies against this certificate accept the name "localhost".
std::filesystem::path make_certificate(const std::filesystem::path& dir) {
  const auto certificate = dir / "tls-cert.pem";
  const ProgramResult made = run_program(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
       (dir / "tls-key.pem").string(), "-out", certificate.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed");
  return certificate;
}

// Answers one request with `body`, once its head has arrived.
asio::awaitable<void> answer(tcp::socket peer, std::string body) {
  std::string request;
  auto [read_error, size] =
      co_await asio::async_read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
  // A peer that closes before a blank line gets no reply; the socket closes when the coroutine
  // returns.
  if (read_error) co_return;
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      body.size(), body);
  // A write error is ignored; either way the socket closes as the coroutine ends.
  co_await asio::async_write(peer, asio::buffer(reply), use_tuple);
}

}  // namespace

TlsServer::TlsServer(const std::filesystem::path& dir)
    : certificate_(make_certificate(dir)),
      key_(dir / "tls-key.pem"),
      process_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate_.string(), "-key",
                key_.string(), "-www"},
               {}, dir),
      port_(parse_port(process_.wait_for_line("ACCEPT 127.0.0.1:"))) {}

// The lambda holds the body as const, so each connection's call to answer gets its own copy.
OriginServer::OriginServer(std::string body)
    : server_([body = std::move(body)](tcp::socket peer) { return answer(std::move(peer), body); }) {}

bool wait_for_file(const std::filesystem::path& file) {
  return tarnwick::test::eventually([&] {
    std::error_code error;
    // With the error_code overloads, file_size returns the maximum uintmax_t on failure, which is
    // not 0, so the trailing !error is what rejects that case.
    return std::filesystem::exists(file, error) && std::filesystem::file_size(file, error) != 0 && !error;
  });
}

}  // namespace tarnwick::integration
