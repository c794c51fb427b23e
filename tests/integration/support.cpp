#include "support.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "support/eventually.hpp"

namespace tarnwick::integration {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::uint16_t parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc{} || port == 0) throw std::runtime_error(fmt::format("no port in '{}'", text));
  return port;
}

std::filesystem::path make_certificate(const std::filesystem::path& dir) {
  const auto certificate = dir / "tls-cert.pem";
  const ProgramResult made = run_program(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
       (dir / "tls-key.pem").string(), "-out", certificate.string()});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed");
  return certificate;
}

}  // namespace

Simulator::Simulator(const std::filesystem::path& dir, std::string_view account, std::string_view password,
                     std::string_view geo_host)
    : process_({UPSTREAM_SIM_PATH, "--user", std::string(account), "--password", std::string(password),
                "--geo-host", std::string(geo_host)},
               {}, dir),
      port_(parse_port(process_.wait_for_line("upstream-sim listening on 127.0.0.1:"))) {}

TlsServer::TlsServer(const std::filesystem::path& dir)
    : certificate_(make_certificate(dir)),
      key_(dir / "tls-key.pem"),
      process_({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificate_.string(), "-key",
                key_.string(), "-www"},
               {}, dir),
      port_(parse_port(process_.wait_for_line("ACCEPT 127.0.0.1:"))) {}

OriginServer::OriginServer(std::string body)
    : body_(std::move(body)), acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

OriginServer::~OriginServer() {
  context_.stop();
  thread_.join();
}

asio::awaitable<void> OriginServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(
        context_,
        [](tcp::socket peer, std::string body) -> asio::awaitable<void> {
          std::string request;
          auto [read_error, size] =
              co_await asio::async_read_until(peer, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
          if (read_error) co_return;
          const std::string reply = fmt::format(
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
              "close\r\n\r\n{}",
              body.size(), body);
          co_await asio::async_write(peer, asio::buffer(reply), use_tuple);
        }(std::move(socket), body_),
        asio::detached);
  }
}

bool wait_for_file(const std::filesystem::path& file) {
  return tarnwick::test::eventually([&] {
    std::error_code error;
    return std::filesystem::exists(file, error) && std::filesystem::file_size(file, error) != 0 && !error;
  });
}

}  // namespace tarnwick::integration
