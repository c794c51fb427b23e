#include "support/loopback_server.hpp"

#include <array>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tarnwick::test {

using asio::ip::tcp;

LoopbackServer::LoopbackServer(Serve serve)
    : serve_(std::move(serve)), acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

LoopbackServer::~LoopbackServer() {
  context_.stop();
  thread_.join();
}

asio::awaitable<void> LoopbackServer::accept_loop() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(context_, serve_(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> echo(tcp::socket socket) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [read_error, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n),
                                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
  }
}

}  // namespace tarnwick::test
