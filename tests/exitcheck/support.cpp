/*
 * Builds the test-side peers: loopback credentials, a scripted HTTP server, a listener that never
 * answers, and an HTTP reply string. ScriptedServer runs its own io_context on one thread, where
 * an accept loop spawns one serve coroutine per connection. Each serve reads the request head and
 * records it under the mutex, waking wait_for_heads. It then asks choose_ for a reply, waits at
 * the gate when the reply is gated, writes it, and may hold the connection open. released_ and the
 * gate timer are touched only on that thread, which is why release posts onto the context.
 */
#include "exitcheck/support.hpp"

#include <stdexcept>
#include <utility>

#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace tarnwick::exitcheck::test {
namespace {

// The limit on a request head; a longer head makes the read fail, and the connection is dropped
// unrecorded.
constexpr std::size_t max_head_bytes = 64 * 1024;

}  // namespace

creds::CredsResponse loopback_creds(std::uint16_t port, std::string country, std::string geo,
                                    std::string password) {
  return {std::string(sim_user), std::move(password), "127.0.0.1", port, std::move(country), std::move(geo)};
}

// Port 0 binds an ephemeral port, and port_ is read from the acceptor; this relies on context_ and
// acceptor_ being declared before port_. The gate expires at the largest time point, so only
// cancel ends a wait.
ScriptedServer::ScriptedServer(std::function<Reply(std::string_view head)> choose)
    : choose_(std::move(choose)),
      acceptor_(context_, {asio::ip::address_v4::loopback(), 0}),
      gate_(context_, asio::steady_timer::time_point::max()),
      port_(acceptor_.local_endpoint().port()) {
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

ScriptedServer::ScriptedServer(std::vector<Reply> replies)
    : ScriptedServer([replies = std::move(replies), next = std::size_t{0}](std::string_view) mutable {
        // The index stops at the last reply: with three replies, the fourth and later requests get
        // replies[2]. replies must not be empty.
        const Reply& reply = replies.at(std::min(next, replies.size() - 1));
        ++next;
        return reply;
      }) {}

ScriptedServer::~ScriptedServer() {
  // Stopping the context ends run on the server thread, and join then waits for it; connections
  // still open are abandoned.
  context_.stop();
  thread_.join();
}

std::vector<std::string> ScriptedServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

bool ScriptedServer::wait_for_heads(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Gives true as soon as count heads are recorded, or false if patience runs out first.
  return arrived_.wait_for(lock, patience, [&] { return heads_.size() >= count; });
}

void ScriptedServer::release() {
  // Posted so that released_ and the timer change on the server thread; cancel wakes every
  // coroutine waiting at the gate.
  asio::post(context_, [this] {
    released_ = true;
    gate_.cancel();
  });
}

asio::awaitable<void> ScriptedServer::accept_loop() {
  for (;;) {
    std::error_code error;
    auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ScriptedServer::wait_for_release() {
  // The flag is checked before each wait, so replies chosen after release pass straight through.
  while (!released_) {
    std::error_code ignored;
    co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> ScriptedServer::serve(asio::ip::tcp::socket socket) {
  std::error_code error;
  std::string received;
  auto buffer = asio::dynamic_buffer(received, max_head_bytes);
  // read_until may read past the blank line; head_size counts up to and including it, so only the
  // head is kept.
  const std::size_t head_size = co_await asio::async_read_until(
      socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  const std::string head = received.substr(0, head_size);
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  // Notified after the lock is dropped, so woken waiters can take the mutex at once.
  arrived_.notify_all();
  const Reply reply = choose_(head);
  if (reply.gated) co_await wait_for_release();
  co_await asio::async_write(socket, asio::buffer(reply.bytes),
                             asio::redirect_error(asio::use_awaitable, error));
  // With hold_open the socket is read until the client closes its end, which ends the read with an
  // error.
  if (error || !reply.hold_open) co_return;
  // Held until the client gives up: reading returns once it has closed its end.
  char sink[256];
  while (!error)
    co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
}

SilentListener::SilentListener()
    : acceptor_(context_, {asio::ip::address_v4::loopback(), 0}), port_(acceptor_.local_endpoint().port()) {}

std::string http_reply(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

}  // namespace tarnwick::exitcheck::test
