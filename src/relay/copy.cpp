#include "relay/copy.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/clock.hpp"
#include "runtime/io.hpp"

namespace tarnwick::relay {
namespace {

using asio::ip::tcp;
using runtime::use_tuple;

/// Reads and writes in a row, without a wait, before the other tasks of the worker get a turn.
constexpr int transfers_per_turn = 16;

bool would_block(std::error_code ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

std::error_code make_non_blocking(tcp::socket& socket) {
  std::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return ec;
}

void TunnelStream::stamp() noexcept { last_activity.store(now_ms(), std::memory_order_relaxed); }

void TunnelStream::count(std::size_t n) noexcept {
  if (n == 0) return;
  bytes.fetch_add(n, std::memory_order_relaxed);
  stamp();
}

TwoWayCopy::TwoWayCopy(TunnelStream client, TunnelStream upstream, bool client_ended, bool upstream_ended)
    : directions_{Direction(client, upstream, client_ended), Direction(upstream, client, upstream_ended)} {}

void TwoWayCopy::begin(runtime::UniqueFunction done, asio::cancellation_slot slot) {
  done_ = std::move(done);
  slot_ = slot;
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) stop();
    });
  }
  for (auto& d : directions_) {
    if (const auto ec = make_non_blocking(d.from.socket)) return end_with(ec);
  }
  for (auto& d : directions_) pump(d);
}

void TwoWayCopy::stop() { end_with(asio::error::operation_aborted); }

void TwoWayCopy::pump(Direction& d) {
  for (int turn = 0; turn < transfers_per_turn; ++turn) {
    if (stopping_ || d.done) return;
    std::error_code ec;
    if (d.begin < d.end) {
      const auto n = d.to.socket.write_some(asio::buffer(d.buffer.data() + d.begin, d.end - d.begin), ec);
      if (would_block(ec)) return wait(d, d.to.socket, tcp::socket::wait_write);
      if (ec) return end_with(ec);
      d.to.count(n);
      d.begin += n;
      continue;
    }
    if (d.source_ended) {
      d.to.socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return end_with(ec);
      d.done = true;
      return maybe_complete();
    }
    d.begin = d.end = 0;
    const auto n = d.from.socket.read_some(asio::buffer(d.buffer), ec);
    if (would_block(ec)) return wait(d, d.from.socket, tcp::socket::wait_read);
    if (ec == asio::error::eof) {
      d.source_ended = true;
      continue;
    }
    if (ec) return end_with(ec);
    d.from.stamp();
    d.end = n;
  }
  ++pending_;
  asio::post(d.from.socket.get_executor(),
             [self = shared_from_this(), &d] { self->resumed(d, std::error_code{}); });
}

void TwoWayCopy::wait(Direction& d, tcp::socket& socket, asio::socket_base::wait_type type) {
  ++pending_;
  socket.async_wait(type, [self = shared_from_this(), &d](std::error_code ec) { self->resumed(d, ec); });
}

void TwoWayCopy::resumed(Direction& d, std::error_code ec) {
  --pending_;
  if (stopping_) return maybe_complete();
  if (ec) return end_with(ec);
  pump(d);
}

void TwoWayCopy::end_with(std::error_code ec) {
  if (stopping_ || !done_) return;
  stopping_ = true;
  error_ = ec;
  for (auto& d : directions_) {
    std::error_code ignored;
    d.from.socket.cancel(ignored);
  }
  maybe_complete();
}

void TwoWayCopy::maybe_complete() {
  if (!done_ || pending_ > 0) return;
  if (!stopping_ && !(directions_[0].done && directions_[1].done)) return;
  if (slot_.is_connected()) slot_.clear();
  asio::post(directions_[0].from.socket.get_executor(), std::move(done_));
}

asio::awaitable<std::error_code> copy_to_end(tcp::socket& from, tcp::socket& to, std::uint64_t& copied) {
  std::error_code ec = make_non_blocking(from);
  if (!ec) ec = make_non_blocking(to);
  if (ec) co_return ec;
  const auto ex = co_await asio::this_coro::executor;
  std::array<char, tunnel_buffer_size> buffer;
  for (int turn = 1;; ++turn) {
    if (turn % transfers_per_turn == 0) co_await asio::post(ex, asio::use_awaitable);
    const auto n = from.read_some(asio::buffer(buffer), ec);
    if (would_block(ec)) {
      auto [wec] = co_await from.async_wait(tcp::socket::wait_read, use_tuple);
      if (wec) co_return wec;
      continue;
    }
    if (ec == asio::error::eof) co_return std::error_code{};
    if (ec) co_return ec;
    for (std::size_t done = 0; done < n;) {
      const auto written = to.write_some(asio::buffer(buffer.data() + done, n - done), ec);
      if (would_block(ec)) {
        auto [wec] = co_await to.async_wait(tcp::socket::wait_write, use_tuple);
        if (wec) co_return wec;
        continue;
      }
      if (ec) co_return ec;
      done += written;
      copied += written;
    }
  }
}

}  // namespace tarnwick::relay
