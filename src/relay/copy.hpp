#pragma once
// Stream copies of the relay: the two-way copy of a tunnel and the one-way copy of an answer.
//
// Both try each read and write at once on a non-blocking socket, so that a busy stream costs one
// system call per read and per write. When a socket has nothing to give or no room to take, the
// read or write itself is handed to the reactor, which makes it once the socket is ready: a wait
// for readiness alone would cost the reactor a change of the socket's registration every time.
// After a run of transfers without a wait they give the thread to the other tasks of their
// worker before going on.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/unique_function.hpp"

namespace tarnwick::relay {

/// Each direction of a copy has one buffer of this size for its whole life.
inline constexpr std::size_t tunnel_buffer_size = 8192;

/// One side of a tunnel: stamps activity after reads, counts and stamps after writes.
struct TunnelStream {
  asio::ip::tcp::socket& socket;
  std::atomic<std::uint64_t>& last_activity;
  std::atomic<std::uint64_t>& bytes;

  void stamp() noexcept;
  void count(std::size_t n) noexcept;
};

/// Both directions of a tunnel in one object, each with its own buffer, driven by completion
/// handlers on the sockets' executor (one thread). A read of end of stream ends a direction
/// once its buffered bytes are written, with a half-close of the destination; the copy finishes
/// when both directions are done, and the first read, write or shutdown error ends it at once.
/// Both sockets must live until the copy completes.
///
/// While it runs, the copy is held only by its pending operations, and it holds the caller's
/// completion handler; the caller keeps no strong reference. So when the sockets' context is
/// torn down with operations pending, dropping them frees the copy, and with it the handler and
/// the coroutine that waits on it, where a reference from the caller would make a cycle that
/// nothing frees.
class TwoWayCopy : public std::enable_shared_from_this<TwoWayCopy> {
 public:
  /// `client_ended` / `upstream_ended`: that side's end was already read.
  TwoWayCopy(TunnelStream client, TunnelStream upstream, bool client_ended, bool upstream_ended);

  /// Runs `copy`, taking the caller's reference; completes with its error, or none when both
  /// directions ended. A terminal cancellation of the caller, or `stop`, ends it with
  /// `operation_aborted`.
  template <typename Token>
  static auto async_run(std::shared_ptr<TwoWayCopy>&& copy, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [](auto handler, std::shared_ptr<TwoWayCopy> self) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          TwoWayCopy& running = *self;
          // The completion is posted together with a reference to the copy, which it reads.
          running.begin(
              runtime::UniqueFunction([h = std::move(handler), &running]() mutable { std::move(h)(running.error_); }),
              slot);
        },
        token, std::move(copy));
  }

  /// Ends the copy from the sockets' thread; does nothing once it has ended.
  void stop();

 private:
  struct Direction {
    /// The buffer is left uninitialised, so that an idle tunnel touches only what it used.
    Direction(TunnelStream source, TunnelStream destination, bool ended)
        : from(source), to(destination), source_ended(ended) {}
    TunnelStream from;
    TunnelStream to;
    bool source_ended;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool done = false;
    /// The last read filled less than the buffer, or the last write took less than it was
    /// offered: the next try of that kind is left to the reactor, which makes it at once and
    /// again when the socket is ready, so that no system call is spent on learning that the
    /// socket is still empty or full.
    bool source_drained = false;
    bool destination_full = false;
    std::array<char, tunnel_buffer_size> buffer;
  };

  void begin(runtime::UniqueFunction done, asio::cancellation_slot slot);
  void pump(Direction& d);
  /// Takes the outcome of a read; false when it ended the copy.
  bool read(Direction& d, std::error_code ec, std::size_t n);
  void written(Direction& d, std::size_t n, std::size_t offered);
  void read_when_ready(Direction& d);
  void write_when_ready(Direction& d);
  /// Takes back an operation that completed; false when the copy is ending.
  bool resumed();
  void end_with(std::error_code ec);
  void maybe_complete();

  std::array<Direction, 2> directions_;
  runtime::UniqueFunction done_;
  asio::cancellation_slot slot_;
  std::error_code error_;
  int pending_ = 0;
  bool stopping_ = false;
};

/// Puts `socket` in non-blocking mode unless it is already, so that a socket pays for the switch
/// once: done before a socket's first asynchronous operation, it also spares Asio's own switch.
std::error_code make_non_blocking(asio::ip::tcp::socket& socket);

/// Copies from `from` to `to` until the end of `from`'s stream, through one buffer, adding the
/// bytes written to `copied`; the read or write error that ended it early, if any.
asio::awaitable<std::error_code> copy_to_end(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                             std::uint64_t& copied);

}  // namespace tarnwick::relay
