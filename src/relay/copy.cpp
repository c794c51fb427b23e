/*
 * Copies bytes between TCP sockets, trying a non-blocking read or write first and waiting
 * asynchronously only when the socket would block. TwoWayCopy keeps one Direction per way.
 * pending_ counts the handlers and posted resumptions still queued. end_with sets stopping_ and
 * cancels the waits, and maybe_complete posts the done callback once nothing is pending.
 * copy_to_end is the one-way coroutine form of the same loop.
 */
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

// Either code means the non-blocking call found nothing to do now, which sends the caller to an
// asynchronous wait.
bool would_block(std::error_code ec) noexcept {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The direct read_some and write_some calls below rely on this; on a blocking socket they would
// hold the worker until data moved.
std::error_code make_non_blocking(tcp::socket& socket) {
  std::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  return ec;
}

void TunnelStream::stamp() noexcept { last_activity.store(now_ms(), std::memory_order_relaxed); }

// A zero-byte transfer leaves the activity stamp as it was, so it does not count as traffic.
void TunnelStream::count(std::size_t n) noexcept {
  if (n == 0) return;
  bytes.fetch_add(n, std::memory_order_relaxed);
  stamp();
}

TwoWayCopy::TwoWayCopy(TunnelStream client, TunnelStream upstream, bool client_ended, bool upstream_ended)
    : directions_{Direction(client, upstream, client_ended), Direction(upstream, client, upstream_ended)} {}

// done_ is stored first because end_with does nothing while it is empty. A socket that cannot
// become non-blocking ends the copy before any transfer.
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

// Example: a read of 100 bytes sets end to 100. If write_some takes 60, begin becomes 60 and
// destination_full is set, so the next turn waits to write the other 40. After 16 turns, pump
// posts itself so the worker's other tasks run.
void TwoWayCopy::pump(Direction& d) {
  for (int turn = 0; turn < transfers_per_turn; ++turn) {
    if (stopping_ || d.done) return;
    std::error_code ec;
    if (d.begin < d.end) {
      if (d.destination_full) return write_when_ready(d);
      const auto left = d.end - d.begin;
      const auto n = d.to.socket.write_some(asio::buffer(d.buffer.data() + d.begin, left), ec);
      if (would_block(ec)) return write_when_ready(d);
      if (ec) return end_with(ec);
      written(d, n, left);
      continue;
    }
    if (d.source_ended) {
      d.to.socket.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) return end_with(ec);
      d.done = true;
      return maybe_complete();
    }
    d.begin = d.end = 0;
    // A read shorter than the buffer emptied the source, so the next read waits instead of
    // retrying at once.
    if (d.source_drained) return read_when_ready(d);
    const auto n = d.from.socket.read_some(asio::buffer(d.buffer), ec);
    if (would_block(ec)) return read_when_ready(d);
    if (!read(d, ec, n)) return;
  }
  // The posted resumption counts as pending, so completion cannot run while it is queued.
  ++pending_;
  asio::post(d.from.socket.get_executor(), [self = shared_from_this(), &d] {
    if (self->resumed()) self->pump(d);
  });
}

bool TwoWayCopy::read(Direction& d, std::error_code ec, std::size_t n) {
  // End of stream is no error. pump shuts the peer's sending side once the buffer is written out.
  if (ec == asio::error::eof) {
    d.source_ended = true;
    return true;
  }
  if (ec) {
    end_with(ec);
    return false;
  }
  d.from.stamp();
  d.end = n;
  d.source_drained = n < d.buffer.size();
  return true;
}

void TwoWayCopy::written(Direction& d, std::size_t n, std::size_t offered) {
  d.to.count(n);
  d.begin += n;
  d.destination_full = n < offered;
}

void TwoWayCopy::read_when_ready(Direction& d) {
  ++pending_;
  d.from.socket.async_read_some(asio::buffer(d.buffer),
                                [self = shared_from_this(), &d](std::error_code ec, std::size_t n) {
                                  if (!self->resumed()) return;
                                  if (self->read(d, ec, n)) self->pump(d);
                                });
}

void TwoWayCopy::write_when_ready(Direction& d) {
  ++pending_;
  const auto offered = d.end - d.begin;
  d.to.socket.async_write_some(asio::buffer(d.buffer.data() + d.begin, offered),
                               [self = shared_from_this(), &d, offered](std::error_code ec, std::size_t n) {
                                 if (!self->resumed()) return;
                                 if (ec) return self->end_with(ec);
                                 self->written(d, n, offered);
                                 self->pump(d);
                               });
}

// Each handler starts here to balance its increment of pending_. After a stop it returns false,
// and the last one to return lets maybe_complete finish.
bool TwoWayCopy::resumed() {
  --pending_;
  if (!stopping_) return true;
  maybe_complete();
  return false;
}

// Only the first call records its error. Before begin, or once done has been posted, nothing
// happens.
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

// Moving done_ out empties it, so done runs at most once. It is posted rather than called, and the
// captured self keeps the object alive until it has run.
void TwoWayCopy::maybe_complete() {
  if (!done_ || pending_ > 0) return;
  if (!stopping_ && !(directions_[0].done && directions_[1].done)) return;
  if (slot_.is_connected()) slot_.clear();
  asio::post(directions_[0].from.socket.get_executor(),
             [self = shared_from_this(), done = std::move(done_)]() mutable { done(); });
}

asio::awaitable<std::error_code> copy_to_end(tcp::socket& from, tcp::socket& to, std::uint64_t& copied) {
  std::error_code ec = make_non_blocking(from);
  if (!ec) ec = make_non_blocking(to);
  if (ec) co_return ec;
  const auto ex = co_await asio::this_coro::executor;
  std::array<char, tunnel_buffer_size> buffer;
  bool source_drained = false;
  for (int turn = 1;; ++turn) {
    // Yields to the executor on every 16th turn.
    if (turn % transfers_per_turn == 0) co_await asio::post(ex, asio::use_awaitable);
    std::size_t n = 0;
    if (!source_drained) n = from.read_some(asio::buffer(buffer), ec);
    if (source_drained || would_block(ec)) {
      const auto room = asio::buffer(buffer);
      auto [rec, rn] = co_await from.async_read_some(room, use_tuple);
      ec = rec;
      n = rn;
    }
    if (ec == asio::error::eof) co_return std::error_code{};
    if (ec) co_return ec;
    source_drained = n < buffer.size();
    bool destination_full = false;
    for (std::size_t done = 0; done < n;) {
      const auto rest = asio::buffer(buffer.data() + done, n - done);
      std::size_t written = 0;
      if (!destination_full) written = to.write_some(rest, ec);
      if (destination_full || would_block(ec)) {
        auto [wec, wn] = co_await to.async_write_some(rest, use_tuple);
        ec = wec;
        written = wn;
      }
      if (ec) co_return ec;
      done += written;
      copied += written;
      // A short write means the peer is full, so the rest of the buffer waits instead of being
      // retried at once.
      destination_full = written < rest.size();
    }
  }
}

}  // namespace tarnwick::relay
