/*
 * Accepts TCP connections on the loopback acceptor and serves each as its own task that reads one
 * request, answers it and closes. A request passes the Host and Origin checks first. Under /ipc/
 * it must also pass the method and token checks before its body reaches the command dispatcher,
 * and other paths go to the static-file resolver when a root was given. A command answers through
 * a callback, and Pending turns that back into an awaited result. Every answer is a complete HTTP
 * response string written at once.
 */
#include "server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "http.hpp"
#include "runtime/io.hpp"
#include "shell/manifest.hpp"
#include "static_files.hpp"
#include "text/ascii.hpp"
#include "token.hpp"

namespace tarnwick::ipc_bridge {
namespace {

using asio::ip::tcp;
using runtime::use_tuple;

constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::uintmax_t max_file_bytes = 64 * 1024 * 1024;
// After the answer, what the client still sends is read and dropped for a moment, so that
// closing with unread bytes does not reset the connection before the client read the answer.
constexpr std::size_t max_drain_bytes = 4 * 1024 * 1024;
// These limits race the whole read or write, not each chunk: a client that trickles its request
// for more than 30 seconds is dropped without an answer.
constexpr std::chrono::seconds read_limit{30};
constexpr std::chrono::seconds write_limit{30};
constexpr std::chrono::seconds drain_limit{2};
constexpr std::chrono::milliseconds accept_retry{100};

constexpr std::string_view head_end = "\r\n\r\n";
constexpr std::string_view ipc_prefix = "/ipc/";
constexpr std::string_view json_type = "application/json";
constexpr std::string_view no_store = "Cache-Control: no-store\r\n";
constexpr std::string_view no_cache = "Cache-Control: no-cache\r\n";
constexpr std::string_view allow_post = "Allow: POST\r\n";
constexpr std::string_view allow_get = "Allow: GET, HEAD\r\n";

// The name comes straight from the URL path; refusal passes the text through json_string, so
// quotes in it still give valid JSON.
constexpr std::string_view unknown_command_template = "command {} not found";
constexpr std::string_view malformed_text = "malformed request";
constexpr std::string_view head_too_large_text = "request head larger than 64 KiB";
constexpr std::string_view body_too_large_text = "request body larger than 1 MiB";
constexpr std::string_view chunked_text = "Transfer-Encoding is not supported; send Content-Length";
constexpr std::string_view wrong_host_text = "wrong Host";
constexpr std::string_view wrong_origin_text = "requests from another origin are refused";
constexpr std::string_view token_text = "missing or wrong X-Tarnwick-Token";
constexpr std::string_view method_text = "method not allowed";
constexpr std::string_view not_found_text = "not found";

// Shared read-only through a shared_ptr by the accept loop and every connection task, so it
// outlives the last connection; origin and host are built once from the bound port and compared as
// exact strings.
struct Context {
  shell::Shell* shell = nullptr;
  Site site;
  std::string origin;  // http://127.0.0.1:PORT
  std::string host;    // 127.0.0.1:PORT
};

// Invalid UTF-8 is replaced rather than throwing, so a name of any bytes still yields a valid JSON
// string.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every answer of the bridge has this shape; `json` is the value or the rejection as it came.
std::string envelope(unsigned status, bool ok, std::string_view json, std::string_view extra = {}) {
  // Doubled braces are fmt escapes: for ok false and json "x" the body is
  // {"ok":false,"error":"x"}. The json text is spliced in as it stands, so it must already be
  // valid JSON.
  const std::string body = fmt::format(R"({{"ok":{},"{}":{}}})", ok, ok ? "value" : "error", json);
  return response(status, json_type, body, fmt::format("{}{}", no_store, extra));
}

std::string refusal(unsigned status, std::string_view text, std::string_view extra = {}) {
  return envelope(status, false, json_string(text), extra);
}

// --- one command call through the dispatcher ---------------------------------------------------

/// A command's answer: resolved or rejected, with its JSON value.
struct Answer {
  bool resolved = false;
  std::string json;
};

// Holds the waiting task's completion until the command answers; whoever completes it first
// (the answer, or the dispatcher's refusal of the name) resumes the task on its own executor.
template <class Handler>
class Pending {
 public:
  explicit Pending(Handler handler) : handler_(std::move(handler)) {}

  // Taking the handler out first makes completion one-shot: any later call finds none and returns.
  // Posting resumes the task on its own executor rather than inside the caller's stack.
  void complete(std::optional<Answer> answer) {
    std::optional<Handler> handler = std::exchange(handler_, std::nullopt);
    if (!handler) return;
    auto executor = asio::get_associated_executor(*handler);
    asio::post(executor,
               [h = std::move(*handler), a = std::move(answer)]() mutable { std::move(h)(std::move(a)); });
  }

 private:
  std::optional<Handler> handler_;
};

// None when no command has the name. The initiation takes its inputs as arguments rather than
// captures: g++ 12 destroys the captures of a lambda temporary in a co_await expression twice.
asio::awaitable<std::optional<Answer>> call_command(shell::Shell& shell, std::string name, std::string args) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Answer>)>(
      [](auto handler, shell::Shell* target, std::string command, std::string arguments) {
        // Shared so that the respond callback and the refusal path below complete the same
        // Pending; the callback's copy keeps it alive after this lambda returns.
        auto pending = std::make_shared<Pending<decltype(handler)>>(std::move(handler));
        shell::Respond respond = [pending](bool resolved, std::string json) {
          pending->complete(Answer{resolved, std::move(json)});
        };
        // A false result means no command has the name; the task then resumes with none, which
        // run_command answers with 404.
        if (!commands::dispatch(*target, {std::move(command), std::move(arguments), std::move(respond)})) {
          pending->complete(std::nullopt);
        }
      },
      asio::use_awaitable, &shell, std::move(name), std::move(args));
}

asio::awaitable<std::string> run_command(shell::Shell& shell, std::string name, std::string args) {
  std::optional<Answer> answer = co_await call_command(shell, name, std::move(args));
  if (!answer) co_return refusal(404, fmt::format(unknown_command_template, name));
  // A rejected command still answers 200: the ok field, not the status, tells a resolved answer
  // from a rejected one.
  co_return envelope(200, answer->resolved, answer->json);
}

// --- static files ------------------------------------------------------------------------------

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::error_code error;
  // The size is checked before the file is opened, so an oversized file is never read; a failed
  // size query also answers 404.
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > max_file_bytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return content;
}

std::string serve_file(const std::filesystem::path& root, const Request& request, std::string_view path) {
  const bool head_only = request.method == "HEAD";
  if (!head_only && request.method != "GET") return refusal(405, method_text, allow_get);
  const auto file = resolve_static(root, path);
  if (!file) return refusal(404, not_found_text);
  const auto content = read_file(*file);
  if (!content) return refusal(404, not_found_text);
  // The browser tests see the page under the same policy as the desktop window gives it.
  const std::string fields =
      fmt::format("{}Content-Security-Policy: {}\r\n", no_cache, shell::content_security_policy);
  return response(200, content_type_of(*file), *content, fields, head_only);
}

// --- one connection ----------------------------------------------------------------------------

asio::awaitable<std::string> answer(const Context& context, const Request& request) {
  // A page elsewhere that has its name resolve to 127.0.0.1 sends its own name as the Host.
  if (request.field("host") != context.host) co_return refusal(403, wrong_host_text);
  if (const auto origin = request.field("origin"); origin && *origin != context.origin) {
    co_return refusal(403, wrong_origin_text);
  }
  const std::string_view target(request.target);
  // The query is cut off before routing, so /ipc/name?x=1 calls name.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.starts_with(ipc_prefix)) {
    if (request.method != "POST") co_return refusal(405, method_text, allow_post);
    const auto token = request.field("x-tarnwick-token");
    if (!token || !token_matches(context.site.token, *token)) co_return refusal(401, token_text);
    // The rest of the path after /ipc/ is the command name as it stands, without percent-decoding;
    // the body goes to the command as its argument text.
    co_return co_await run_command(*context.shell, std::string(path.substr(ipc_prefix.size())), request.body);
  }
  if (context.site.static_root) co_return serve_file(*context.site.static_root, request, path);
  co_return refusal(404, not_found_text);
}

// What reading came to: a request, or a refusal to send, or neither (close without a word).
struct Incoming {
  std::optional<Request> request;
  std::string reply;
};

Incoming refused(unsigned status, std::string_view text) { return {std::nullopt, refusal(status, text)}; }

asio::awaitable<Incoming> read_request(tcp::socket& socket) {
  std::string buffer;
  auto [error, head_size] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, max_head_bytes), head_end, use_tuple);
  if (error == asio::error::not_found) co_return refused(431, head_too_large_text);
  if (error) co_return Incoming{};
  // read_until may read past the blank line; head_size counts through the CRLFCRLF, so for a
  // 100-byte head the first 96 bytes are parsed and whatever follows in the buffer is already
  // body.
  auto request = parse_head(std::string_view(buffer).substr(0, head_size - head_end.size()));
  if (!request) co_return refused(400, malformed_text);
  if (request->field("transfer-encoding")) co_return refused(501, chunked_text);
  const auto length_field = request->field("content-length");
  // Without Content-Length the body is empty, as for a GET; a value that parse_length rejects
  // answers 400.
  const auto length = length_field ? parse_length(*length_field) : std::optional<std::size_t>(0);
  if (!length) co_return refused(400, malformed_text);
  if (*length > max_body_bytes) co_return refused(413, body_too_large_text);
  buffer.erase(0, head_size);
  // More is read only when the first read did not bring the whole body, and 100 Continue is sent
  // only then, since a client waiting for it has sent no body yet.
  if (buffer.size() < *length) {
    if (const auto expect = request->field("expect");
        expect && text::iequals_ascii(*expect, "100-continue")) {
      auto [continue_error, sent] =
          co_await asio::async_write(socket, asio::buffer(continue_response), use_tuple);
      if (continue_error) co_return Incoming{};
    }
    auto [body_error, read] = co_await asio::async_read(
        socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(*length - buffer.size()), use_tuple);
    if (body_error) co_return Incoming{};
  }
  buffer.resize(*length);  // anything after the body is not read: one request per connection
  request->body = std::move(buffer);
  co_return Incoming{std::move(request), {}};
}

// Half-closes the sending side so the client sees where the answer ends, then discards input until
// the client closes, an error occurs or max_drain_bytes have been read.
asio::awaitable<void> drain(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 4096> sink{};
  for (std::size_t total = 0; total < max_drain_bytes;) {
    auto [error, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    total += n;
  }
}

// Every wait is bounded except the command itself, which bounds its own work.
asio::awaitable<void> serve_connection(std::shared_ptr<const Context> context, tcp::socket socket) {
  // Index 0 is the read; any other index means the timer won, and the task ends, closing the
  // socket as the frame is destroyed.
  auto read = co_await runtime::race(read_request(socket), runtime::sleep(read_limit));
  if (read.index() != 0) co_return;
  Incoming incoming = std::move(std::get<0>(read));
  if (incoming.request) incoming.reply = co_await answer(*context, *incoming.request);
  // An empty reply means the read ended on a connection error, so nothing is written.
  if (incoming.reply.empty()) co_return;
  auto written =
      co_await runtime::race(runtime::write_all(socket, incoming.reply), runtime::sleep(write_limit));
  if (written.index() != 0 || std::get<0>(written)) co_return;
  co_await runtime::race(drain(socket), runtime::sleep(drain_limit));
}

asio::awaitable<void> accept_loop(std::shared_ptr<const Context> context, tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {  // out of descriptors, say: wait instead of spinning
      co_await runtime::sleep(accept_retry);
      continue;
    }
    runtime::spawn(acceptor.get_executor(), serve_connection(context, std::move(socket)),
                   "ipc-bridge connection");
  }
}

}  // namespace

// Binds only the IPv4 loopback; reuse_address lets a restart bind a port whose old connections are
// still closing.
tcp::acceptor listen_on_loopback(const runtime::Executor& executor, std::uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

void serve(shell::Shell& shell, tcp::acceptor acceptor, Site site) {
  // The bound port, even when 0 was asked for, so Host and Origin are checked against the port
  // actually in use.
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto context = std::make_shared<const Context>(Context{
      &shell, std::move(site), fmt::format("http://127.0.0.1:{}", port), fmt::format("127.0.0.1:{}", port)});
  // Copied out before the acceptor is moved into the loop, because the order in which the call
  // below evaluates its arguments is unspecified.
  const runtime::Executor executor = acceptor.get_executor();
  runtime::spawn(executor, accept_loop(std::move(context), std::move(acceptor)), "ipc-bridge accept loop");
}

}  // namespace tarnwick::ipc_bridge
