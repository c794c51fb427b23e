#include "harness.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace upstream_sim_test {
namespace {

using asio::ip::tcp;

// Generous on purpose: a loaded machine may be slow, but a silent peer must still end the test.
constexpr int wait_limit_ms = 60'000;
constexpr std::string_view curl_time_limit = "60";
constexpr std::string_view listening_prefix = "upstream-sim listening on 127.0.0.1:";
constexpr std::string_view until_close_header = "x-body-until-close: 1";
constexpr std::size_t read_chunk = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Proxy variables of the test environment must not send curl anywhere else.
std::vector<std::string> environment_without_proxies() {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const auto name = lower(variable.substr(0, variable.find('=')));
    if (!name.ends_with("_proxy")) kept.emplace_back(variable);
  }
  return kept;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Spawns `argv` with stdout on a pipe (whose read end is returned) and stderr into `stderr_path`.
pid_t spawn(std::vector<std::string> argv, const std::string& stderr_path, bool search_path, int& stdout_fd) {
  std::array<int, 2> out{};
  if (pipe2(out.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  auto env = environment_without_proxies();
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int error = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data())
                                : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (error != 0) {
    close(out[0]);
    throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  }
  stdout_fd = out[0];
  return pid;
}

bool wait_readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, wait_limit_ms) > 0;
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> chunk{};
  ssize_t n = 0;
  while ((n = read(fd, chunk.data(), chunk.size())) > 0)
    out.append(chunk.data(), static_cast<std::size_t>(n));
  return out;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (wait_readable(fd) && read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::filesystem::path unique_temp_path(std::string_view suffix) {
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() /
         fmt::format("upstream-sim-test-{}-{}{}", getpid(), counter.fetch_add(1), suffix);
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const auto take = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = (group << 8) | (j < take ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j)
      out.push_back(j <= take ? alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
  }
  return out;
}

std::size_t content_length(std::string_view head) {
  const auto lowered = lower(head);
  const auto at = lowered.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  auto value = std::string_view(lowered).substr(at + 17);
  value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
  std::size_t length = 0;
  std::from_chars(value.data(), value.data() + value.size(), length);
  return length;
}

asio::awaitable<void> echo(tcp::socket socket) {
  std::string received;
  const auto head_size = co_await asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                                                         asio::use_awaitable);
  const std::string_view head(received.data(), head_size);
  if (lower(head).find(until_close_header) != std::string::npos) {
    std::error_code end;
    co_await asio::async_read(socket, asio::dynamic_buffer(received),
                              asio::redirect_error(asio::use_awaitable, end));
  } else if (const auto wanted = head_size + content_length(head); received.size() < wanted) {
    co_await asio::async_read(socket, asio::dynamic_buffer(received),
                              asio::transfer_exactly(wanted - received.size()), asio::use_awaitable);
  }
  const auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 received.size(), received);
  co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv) {
  int out = -1;
  const pid_t pid = spawn(argv, "/dev/null", true, out);
  ProgramResult result;
  result.out = read_all(out);
  close(out);
  result.exit_code = wait_exit(pid);
  return result;
}

ProgramResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-q", "-sS", "--max-time", std::string(curl_time_limit)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

SimProcess::SimProcess(const std::vector<std::string>& args) : stderr_path_(unique_temp_path(".err")) {
  std::vector<std::string> argv = {UPSTREAM_SIM_PATH, "--port", "0"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1;
  pid_ = spawn(argv, stderr_path_.string(), false, out);
  const auto line = read_line(out);
  close(out);
  if (!line.starts_with(listening_prefix))
    throw std::runtime_error("upstream-sim did not announce its port: " + line);
  const auto digits = std::string_view(line).substr(listening_prefix.size());
  std::from_chars(digits.data(), digits.data() + digits.size(), port_);
}

SimProcess::~SimProcess() {
  if (pid_ > 0) stop_and_read_stderr();
  std::error_code ignored;
  std::filesystem::remove(stderr_path_, ignored);
}

std::string SimProcess::proxy_url(std::string_view user, std::string_view password) const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", user, password, port_);
}

std::string SimProcess::stop_and_read_stderr() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_exit(pid_);
    pid_ = -1;
  }
  std::ifstream in(stderr_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

RawConnection::RawConnection(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(fmt::format("cannot connect to 127.0.0.1:{}", port));
  }
}

RawConnection::~RawConnection() { close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void RawConnection::shutdown_send() { shutdown(fd_, SHUT_WR); }

std::string RawConnection::read_until(std::string_view marker) {
  while (pending_.find(marker) == std::string::npos) {
    if (!fill()) return std::exchange(pending_, {});
  }
  const auto end = pending_.find(marker) + marker.size();
  auto out = pending_.substr(0, end);
  pending_.erase(0, end);
  return out;
}

std::string RawConnection::read_to_end() {
  while (fill()) {
  }
  return std::exchange(pending_, {});
}

bool RawConnection::fill() {
  if (!wait_readable(fd_)) {
    ADD_FAILURE() << "no answer within " << wait_limit_ms << " ms";
    return false;
  }
  std::string chunk(read_chunk, '\0');
  const auto n = recv(fd_, chunk.data(), chunk.size(), 0);
  if (n <= 0) return false;
  pending_.append(chunk.data(), static_cast<std::size_t>(n));
  return true;
}

std::string proxy_authorization(std::string_view user, std::string_view password) {
  return fmt::format("Proxy-Authorization: Basic {}\r\n", base64(fmt::format("{}:{}", user, password)));
}

EchoServer::EchoServer() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

EchoServer::~EchoServer() {
  context_.stop();
  thread_.join();
}

asio::awaitable<void> EchoServer::accept_loop() {
  for (;;) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    asio::co_spawn(context_, echo(std::move(socket)), asio::detached);
  }
}

}  // namespace upstream_sim_test
