#include "exitcheck/support.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tarnwick::exitcheck::test {
namespace {

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr auto poll_pause = std::chrono::milliseconds(10);

std::optional<std::uint16_t> read_port(const std::filesystem::path& file) {
  std::ifstream in(file);
  unsigned port = 0;
  if (!(in >> port) || port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

creds::CredsResponse loopback_creds(std::uint16_t port, std::string country, std::string geo,
                                    std::string password) {
  return {std::string(sim_user), std::move(password), "127.0.0.1", port, std::move(country), std::move(geo)};
}

SimProcess::SimProcess(std::vector<std::string> args) {
  const auto port_file = dir_.path() / "port";
  args.insert(args.begin(), {UPSTREAM_SIM_PATH, "--port", "0", "--port-file", port_file.string()});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start upstream-sim");
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto port = read_port(port_file)) {
      port_ = *port;
      return;
    }
    std::this_thread::sleep_for(poll_pause);
  }
  throw std::runtime_error("upstream-sim did not report its port");
}

SimProcess::~SimProcess() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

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
        const Reply& reply = replies.at(std::min(next, replies.size() - 1));
        ++next;
        return reply;
      }) {}

ScriptedServer::~ScriptedServer() {
  context_.stop();
  thread_.join();
}

std::vector<std::string> ScriptedServer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

bool ScriptedServer::wait_for_heads(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, patience, [&] { return heads_.size() >= count; });
}

void ScriptedServer::release() {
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
  while (!released_) {
    std::error_code ignored;
    co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<void> ScriptedServer::serve(asio::ip::tcp::socket socket) {
  std::error_code error;
  std::string received;
  auto buffer = asio::dynamic_buffer(received, max_head_bytes);
  const std::size_t head_size = co_await asio::async_read_until(
      socket, buffer, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  const std::string head = received.substr(0, head_size);
  {
    std::lock_guard lock(mutex_);
    heads_.push_back(head);
  }
  arrived_.notify_all();
  const Reply reply = choose_(head);
  if (reply.gated) co_await wait_for_release();
  co_await asio::async_write(socket, asio::buffer(reply.bytes),
                             asio::redirect_error(asio::use_awaitable, error));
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
