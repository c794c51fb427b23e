#include "ceiling.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "wire.hpp"

namespace tarnwick::bench {
namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

/// Both ends of one loopback connection.
struct Pair {
  tcp::socket near;
  tcp::socket far;
};

Pair connected_pair(asio::io_context& context) {
  tcp::acceptor acceptor(context, loopback(0));
  tcp::socket near(context);
  near.connect(acceptor.local_endpoint());
  return Pair{std::move(near), acceptor.accept()};
}

void send_filler(tcp::socket& socket, std::uint64_t bytes) {
  const auto block = filler();
  while (bytes > 0) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
    asio::write(socket, asio::buffer(block.data(), size));
    bytes -= size;
  }
  socket.shutdown(tcp::socket::shutdown_send);
}

/// Moves bytes until `from` ends or either side fails, then ends `to`'s sending side.
void forward(tcp::socket& from, tcp::socket& to, std::size_t buffer_size) {
  std::vector<char> buffer(buffer_size);
  std::error_code ec;
  while (!ec) {
    const auto n = from.read_some(asio::buffer(buffer), ec);
    if (!ec) asio::write(to, asio::buffer(buffer.data(), n), ec);
  }
  to.shutdown(tcp::socket::shutdown_send, ec);
}


std::uint64_t receive_all(tcp::socket& socket) {
  std::vector<char> buffer(bulk_chunk);
  std::uint64_t total = 0;
  std::error_code ec;
  while (!ec) total += socket.read_some(asio::buffer(buffer), ec);
  return total;
}

}  // namespace

double forwarding_ceiling(std::size_t buffer, std::uint64_t bytes) {
  asio::io_context context;
  auto in = connected_pair(context);
  auto out = connected_pair(context);
  const auto start = std::chrono::steady_clock::now();
  std::jthread source([&] { send_filler(in.near, bytes); });
  std::jthread forwarder([&] { forward(in.far, out.near, buffer); });
  const auto received = receive_all(out.far);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<double>(received) / 1e6 / elapsed.count();
}

InPlaceForwarder::InPlaceForwarder(std::uint16_t upstream_port, std::size_t buffer)
    : acceptor_(context_, loopback(0)),
      port_(acceptor_.local_endpoint().port()),
      upstream_port_(upstream_port),
      buffer_(buffer),
      thread_([this] { serve(); }) {}

InPlaceForwarder::~InPlaceForwarder() {
  stopping_ = true;
  // A connection of our own ends the accept the thread is waiting in.
  tcp::socket wake(context_);
  std::error_code ignored;
  wake.connect(loopback(port_), ignored);
  thread_.join();
}

void InPlaceForwarder::serve() {
  for (;;) {
    std::error_code ec;
    tcp::socket client(context_);
    acceptor_.accept(client, ec);
    if (stopping_) return;
    if (ec) continue;
    tcp::socket upstream(context_);
    upstream.connect(loopback(upstream_port_), ec);
    if (ec) continue;
    std::jthread back([&] { forward(upstream, client, buffer_); });
    forward(client, upstream, buffer_);
    // The client has gone, so nothing more of the upstream's is wanted: this ends the read the
    // other direction may still be waiting in.
    upstream.shutdown(tcp::socket::shutdown_both, ec);
  }
}

}  // namespace tarnwick::bench
