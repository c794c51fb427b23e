#include "relay/support/server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace tarnwick::relay::test {
namespace {

constexpr std::string_view head_end = "\r\n\r\n";

/// Copies what is readable on `from` to `to`; false once `from` has ended.
bool forward_once(Connection& from, Connection& to, const std::function<void(std::string_view)>& keep) {
  auto got = from.read_some(16384, std::chrono::milliseconds(0));
  if (!got.bytes.empty()) {
    if (keep) keep(got.bytes);
    to.send(got.bytes);
  }
  return !got.ended;
}

}  // namespace

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Gate::wait() {
  std::unique_lock lock(mutex_);
  return opened_.wait_for(lock, generous, [this] { return open_; });
}

ServerConn::ServerConn(Connection connection, std::function<void(std::string_view)> keep)
    : connection_(std::move(connection)), keep_(std::move(keep)) {}

bool ServerConn::fill() {
  auto got = connection_.read_some(16384);
  keep_(got.bytes);
  pending_ += got.bytes;
  return !got.bytes.empty();
}

std::string ServerConn::take(std::size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::string ServerConn::read_head() {
  for (;;) {
    if (const auto at = pending_.find(head_end); at != std::string::npos) {
      return take(at + head_end.size());
    }
    if (!fill()) return take(pending_.size());
  }
}

std::string ServerConn::read_exact(std::size_t n) {
  while (pending_.size() < n) {
    if (!fill()) break;
  }
  return take(n);
}

std::string ServerConn::read_to_end() {
  while (fill()) {
  }
  return take(pending_.size());
}

void ServerConn::write(std::string_view bytes) { connection_.send(bytes); }

void ServerConn::shutdown_send() noexcept { connection_.shutdown_send(); }

void ServerConn::reset() noexcept {
  const linger abort{1, 0};
  ::setsockopt(connection_.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void ServerConn::echo() {
  if (!pending_.empty()) write(take(pending_.size()));
  for (;;) {
    auto got = connection_.read_some(16384);
    keep_(got.bytes);
    if (got.bytes.empty()) break;
    write(got.bytes);
  }
  shutdown_send();
}

void ServerConn::pipe_to(std::uint16_t port) {
  auto target = Connection::dial(port);
  if (!target.valid()) {
    ADD_FAILURE() << "the tunnel target on port " << port << " refused";
    return;
  }
  if (!pending_.empty()) target.send(take(pending_.size()));
  bool up_open = true;
  bool down_open = true;
  const auto deadline = std::chrono::steady_clock::now() + generous;
  while ((up_open || down_open) && std::chrono::steady_clock::now() < deadline) {
    std::array<pollfd, 2> fds{pollfd{up_open ? connection_.fd() : -1, POLLIN, 0},
                              pollfd{down_open ? target.fd() : -1, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
    if (up_open && fds[0].revents != 0 && !forward_once(connection_, target, keep_)) {
      up_open = false;
      target.shutdown_send();
    }
    if (down_open && fds[1].revents != 0 && !forward_once(target, connection_, nullptr)) {
      down_open = false;
      connection_.shutdown_send();
    }
  }
}

void ServerConn::wait(Gate& gate) {
  if (!gate.wait()) ADD_FAILURE() << "a scripted server waited in vain for the test";
}

ScriptedServer::ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  listener_.shutdown();
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : live_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread.join();
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::string ScriptedServer::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < received_.size() ? received_[index] : std::string{};
}

bool ScriptedServer::wait_finished(std::size_t index) const {
  const auto deadline = std::chrono::steady_clock::now() + generous;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (index < finished_.size() && finished_[index]) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ScriptedServer::accept_loop() {
  for (;;) {
    auto connection = listener_.accept();
    if (!connection.valid()) return;
    std::lock_guard lock(mutex_);
    const std::size_t index = received_.size();
    received_.emplace_back();
    finished_.push_back(false);
    live_fds_.push_back(connection.fd());
    threads_.emplace_back([this, index, c = std::move(connection)]() mutable { serve(index, std::move(c)); });
  }
}

void ScriptedServer::serve(std::size_t index, Connection connection) {
  const int fd = connection.fd();
  {
    ServerConn conn(std::move(connection), [this, index](std::string_view bytes) {
      std::lock_guard lock(mutex_);
      received_[index].append(bytes);
    });
    if (index < scripts_.size()) scripts_[index](conn);
    std::lock_guard lock(mutex_);
    std::erase(live_fds_, fd);
    finished_[index] = true;
  }
}

Script answer_and_close(std::string answer) {
  return [answer = std::move(answer)](ServerConn& conn) {
    conn.read_head();
    conn.write(answer);
  };
}

Script tunnel_echo(std::string early) {
  return [early = std::move(early)](ServerConn& conn) {
    conn.read_head();
    conn.write(std::string(upstream_200) + early);
    conn.echo();
  };
}

}  // namespace tarnwick::relay::test
