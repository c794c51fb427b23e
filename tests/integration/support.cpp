#include "support.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnwick::integration {
namespace {

using asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Generous on purpose: a loaded machine may be slow, but a silent peer must still end the test.
constexpr std::chrono::seconds patience{60};
constexpr std::chrono::milliseconds poll_step{10};
constexpr std::string_view curl_time_limit = "60";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Proxy variables of the test environment must not send any child's traffic anywhere else.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& added) {
  std::vector<std::string> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string name(variable.substr(0, variable.find('=')));
    if (lower(name).ends_with("_proxy") || added.contains(name)) continue;
    kept.emplace_back(variable);
  }
  for (const auto& [name, value] : added) kept.push_back(name + "=" + value);
  return kept;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto environment = child_environment(env);
  auto args = pointers(argv);
  auto envp = pointers(environment);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
  return pid;
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::filesystem::path output_file(const std::filesystem::path& dir, std::string_view program,
                                  std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  const auto name = std::filesystem::path(program).filename().string();
  return dir / fmt::format("{}-{}.{}", name, counter++, kind);
}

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

ProgramResult run_program(const std::vector<std::string>& argv) {
  char pattern[] = "/tmp/tarnwick-integration-out-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const std::filesystem::path out(pattern);
  const pid_t pid = spawn(argv, {}, out, "/dev/null");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramResult result{exit_code(status), read_text(out)};
  std::filesystem::remove(out);
  return result;
}

ProgramResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"curl", "-sS", "--max-time", std::string(curl_time_limit)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::filesystem::path& dir)
    : out_(output_file(dir, argv.at(0), "out")), err_(output_file(dir, argv.at(0), "err")) {
  pid_ = spawn(argv, env, out_, err_);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) terminate();
}

std::string ChildProcess::wait_for_line(std::string_view prefix) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = read_text(out_);
    for (std::size_t start = 0; start < text.size();) {
      const auto end = text.find('\n', start);
      if (end == std::string::npos) break;
      const std::string_view line = std::string_view(text).substr(start, end - start);
      if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
      start = end + 1;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      throw std::runtime_error(fmt::format("program ended before '{}': {}", prefix, read_text(err_)));
    }
    std::this_thread::sleep_for(poll_step);
  }
  throw std::runtime_error(fmt::format("no line '{}' in time", prefix));
}

int ChildProcess::terminate() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return exit_code(status);
}

std::string ChildProcess::error_text() const { return read_text(err_); }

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

RawConnection::RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error(fmt::format("cannot connect to 127.0.0.1:{}", port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_until(std::string_view marker) {
  std::array<char, 4096> chunk{};
  for (;;) {
    if (const auto at = pending_.find(marker); at != std::string::npos) {
      std::string out = pending_.substr(0, at + marker.size());
      pending_.erase(0, at + marker.size());
      return out;
    }
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) {
      throw std::runtime_error("nothing arrived in time");
    }
    const auto n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) throw std::runtime_error(fmt::format("closed before '{}'", marker));
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

bool RawConnection::stays_open_for(std::chrono::milliseconds quiet) {
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(quiet.count())) == 0;
}

bool RawConnection::closes_eventually() {
  std::array<char, 4096> chunk{};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0) return false;
    if (::recv(fd_, chunk.data(), chunk.size(), 0) <= 0) return true;
  }
  return false;
}

bool wait_for_file(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::error_code error;
  while (!std::filesystem::exists(file, error) || std::filesystem::file_size(file, error) == 0 || error) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll_step);
  }
  return true;
}

}  // namespace tarnwick::integration
