/*
 * Implements the simulated proxy. `accept_loop` runs on the pool's first loop and spawns `serve`
 * for each connection on the loop its socket was created on. `serve` reads the head, pauses if
 * asked, and builds a `Request` whose credentials decide its identity and exit address. It then
 * dispatches CONNECT to a tunnel and every other method to forwarding or a local geolocation
 * answer. Refusals are chosen by `connect_refusal` and `http_refusal` and sent by `finish`, which
 * logs and closes. `exits_` and the atomic `forced_407_left_` are shared by every connection on
 * every loop.
 */
#include "server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "geo.hpp"
#include "net.hpp"
#include "text.hpp"

namespace tarnwick::upstream_sim {
namespace {

constexpr std::string_view auth_required_reply =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"upstream-sim\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view bad_request_reply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view remote_refused_body =
    "upstream-sim dials loopback targets only (see --allow-remote)\n";
constexpr std::string_view bad_gateway_reply =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view not_found_reply =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view json_type = "application/json; charset=utf-8";
constexpr std::string_view tunnel_open_line = "HTTP/1.1 200 Connection established";
// Looks like a credential so that log redaction downstream has something to catch.
constexpr std::string_view refusal_echo_header = "X-Upstream-Echo: Proxy-Authorization: Basic abc";
constexpr std::string_view refusal_body = "upstream-sim refused this tunnel\n";
constexpr std::string_view loopback_address = "127.0.0.1";
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);

// Statuses without a listed phrase get "Refused", so `--refuse 404` sends "HTTP/1.1 404 Refused".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 407:
      return "Proxy Authentication Required";
    case 429:
      return "Too Many Requests";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Refused";
  }
}

// For 429 this yields "HTTP/1.1 429 Too Many Requests", the echo header, and Content-Length 33,
// the size of `refusal_body`.
std::string refusal_reply(unsigned status) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\n{}\r\nContent-Length: {}\r\n\r\n{}",
                     status, reason_phrase(status), refusal_echo_header, refusal_body.size(), refusal_body);
}

std::string reply_with_body(std::string_view status, std::string_view content_type, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, content_type, body.size(), body);
}

Answer remote_refused() {
  return {reply_with_body("403 Forbidden", "text/plain", remote_refused_body), "403 remote target"};
}

Answer bad_gateway(const std::error_code& error) {
  return {std::string(bad_gateway_reply), fmt::format("502 dial failed: {}", error.message())};
}

// Used as the completion handler of `co_spawn`. A null pointer means the coroutine finished
// normally.
void report_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fmt::print(stderr, "upstream-sim: connection failed: {}\n", e.what());
  }
}

}  // namespace

// Relies on the member declaration order: `options_` is initialized before the acceptor, `exits_`,
// the counter and the tunnel answer, so those read the moved-in options. The tunnel answer is
// built once. By default it is "HTTP/1.1 200 Connection established\r\n\r\n" followed by the
// `--early-bytes` text.
Server::Server(ContextPool& pool, Options options)
    : pool_(pool),
      options_(std::move(options)),
      acceptor_(pool.first(), tcp::endpoint(asio::ip::address_v4::loopback(), options_.port)),
      exits_(options_.same_exit),
      forced_407_left_(options_.fail_first_auth),
      tunnel_answer_(fmt::format("{}\r\n\r\n{}", options_.status_line.value_or(std::string(tunnel_open_line)),
                                 options_.early_bytes)) {}

std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(), report_escaped); }

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    // The socket is created on the next pool loop before accepting, so the connection and its
    // coroutine live on that loop from the start.
    tcp::socket client(pool_.next());
    const auto [error] = co_await acceptor_.async_accept(client, use_tuple);
    // An aborted accept means the acceptor was closed or cancelled, which ends the loop. Any other
    // failure pauses and retries.
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      // Out of descriptors, typically: give connections a moment to end instead of spinning.
      asio::steady_timer pause(acceptor_.get_executor(), accept_retry_delay);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    const auto executor = client.get_executor();
    asio::co_spawn(executor, serve(std::move(client)), report_escaped);
  }
}

asio::awaitable<void> Server::serve(tcp::socket client) {
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  Head head;
  // Only an overlong head (`not_found`) gets a 400. Any other read failure closes silently.
  if (const auto error = co_await read_head(client, head)) {
    if (error == asio::error::not_found) co_await reply_and_close(client, bad_request_reply);
    co_return;
  }
  // The pause comes before every answer, including 400s and `--close-without-answer`.
  co_await pause_before_answer(client);
  auto line = parse_request_line(head.head);
  // The `Request` is still built, so the log shows the claimed user and any exit. An unparsable
  // line is logged as "-". The empty reply sends nothing before the close.
  if (options_.close_without_answer) {
    note(make_request(line.value_or(RequestLine{"-", "-", "-"}), std::move(head.head), {}),
         "closed without answer");
    co_await reply_and_close(client, {});
    co_return;
  }
  if (!line) {
    co_await reply_and_close(client, bad_request_reply);
    co_return;
  }
  const auto request = make_request(std::move(*line), std::move(head.head), std::move(head.rest));
  if (request.line.method == "CONNECT") {
    co_await serve_connect(std::move(client), request);
  } else {
    co_await serve_http(std::move(client), request);
  }
}

asio::awaitable<void> Server::serve_connect(tcp::socket client, const Request& request) {
  // Aliasing happens before the refusal checks, so a `--loopback-name` target passes the loopback
  // rule.
  const auto target = aliased(parse_authority(request.line.target, 0));
  if (const auto refusal = connect_refusal(request, target)) {
    co_await finish(client, request, *refusal);
    co_return;
  }
  // Created on the client's executor, so both ends of the tunnel stay on one loop.
  tcp::socket upstream(client.get_executor());
  if (const auto error = co_await dial(upstream, *target, !options_.allow_remote)) {
    const auto answer = bad_gateway(error);
    co_await finish(client, request, answer);
    co_return;
  }
  // The 200 head goes to the client first. Only then are the bytes the client sent past its head
  // forwarded upstream. A failed write on either side ends the coroutine, and the sockets close as
  // they are destroyed.
  const auto [answer_error, answered] =
      co_await asio::async_write(client, asio::buffer(tunnel_answer_), use_tuple);
  if (answer_error) co_return;
  const auto [rest_error, forwarded] =
      co_await asio::async_write(upstream, asio::buffer(request.rest), use_tuple);
  if (rest_error) co_return;
  note(request, "200 tunnel open");
  co_await tunnel(client, upstream);
}

asio::awaitable<void> Server::serve_http(tcp::socket client, const Request& request) {
  auto target = parse_absolute_target(request.line.target);
  // Dereferencing is valid because `aliased` returns an engaged optional for an engaged input.
  if (target) target->endpoint = *aliased(target->endpoint);
  if (const auto refusal = http_refusal(request, target)) {
    co_await finish(client, request, *refusal);
    co_return;
  }
  // Reached only when `http_refusal` passed, which guarantees both a target and an identity.
  // `geolocation_answer` dereferences the identity.
  if (is_geo_host(target->endpoint.host)) {
    const auto answer = geolocation_answer(request, target->path);
    co_await finish(client, request, answer);
    co_return;
  }
  tcp::socket server(client.get_executor());
  if (const auto error = co_await dial(server, target->endpoint, !options_.allow_remote)) {
    const auto answer = bad_gateway(error);
    co_await finish(client, request, answer);
    co_return;
  }
  // The head is rewritten to origin form, and the leftover body bytes follow it in a single gather
  // write.
  const auto head = origin_form_head(request.head, request.line, target->path);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(request.rest)};
  const auto [error, written] = co_await asio::async_write(server, buffers, use_tuple);
  if (error) co_return;
  note(request, "forwarded");
  co_await exchange(client, server);
}

asio::awaitable<void> Server::finish(tcp::socket& client, const Request& request, const Answer& answer) {
  note(request, answer.outcome);
  co_await reply_and_close(client, answer.reply);
}

asio::awaitable<void> Server::pause_before_answer(tcp::socket& client) const {
  if (options_.delay.count() == 0) co_return;
  asio::steady_timer timer(client.get_executor(), options_.delay);
  co_await timer.async_wait(use_tuple);
}

// `claimed_user` starts as "-" and the exit as empty. An exit is assigned only when the
// credentials authorize, so unauthorized requests never consume one.
Request Server::make_request(RequestLine line, std::string head, std::string rest) {
  Request request{std::move(line), std::move(head), std::move(rest), "-", std::nullopt, {}};
  const auto authorization = find_header(request.head, "proxy-authorization");
  const auto credentials = authorization ? read_basic(*authorization) : std::nullopt;
  if (!credentials) return request;
  request.claimed_user = credentials->user;
  request.identity = authorize(*credentials, options_.account);
  if (request.identity) request.exit_ip = exits_.assign(*request.identity);
  return request;
}

// The order matters. The forced 407 is counted down before credentials are checked, so the first N
// CONNECTs use it up whatever they send. `--refuse` applies only after authorization, and it wins
// over a malformed target.
std::optional<Answer> Server::connect_refusal(const Request& request, const std::optional<Endpoint>& target) {
  if (take_forced_407()) return Answer{std::string(auth_required_reply), "407 forced by --fail-first-auth"};
  if (!request.identity) return Answer{std::string(auth_required_reply), "407 bad credentials"};
  if (options_.refuse_status) {
    return Answer{refusal_reply(*options_.refuse_status),
                  fmt::format("{} forced by --refuse", *options_.refuse_status)};
  }
  if (!target) return Answer{std::string(bad_request_reply), "400 bad target"};
  if (!options_.allow_remote && !is_loopback_host(target->host)) {
    return remote_refused();
  }
  return std::nullopt;
}

// Plain HTTP never takes a forced 407, and the target is checked before credentials. The
// geolocation host is exempt from the loopback rule because it is answered here.
std::optional<Answer> Server::http_refusal(const Request& request,
                                           const std::optional<AbsoluteTarget>& target) const {
  if (!target) return Answer{std::string(bad_request_reply), "400 not an absolute http:// target"};
  if (!request.identity) return Answer{std::string(auth_required_reply), "407 bad credentials"};
  if (is_geo_host(target->endpoint.host)) return std::nullopt;
  if (!options_.allow_remote && !is_loopback_host(target->endpoint.host)) {
    return remote_refused();
  }
  return std::nullopt;
}

Answer Server::geolocation_answer(const Request& request, std::string_view path) const {
  const auto& identity = *request.identity;
  const auto body = geolocation_body(path, request.exit_ip, place_of(identity.country, identity.geo));
  if (!body) return {std::string(not_found_reply), "404 geolocation"};
  return {reply_with_body("200 OK", json_type, *body), "200 geolocation"};
}

std::optional<Endpoint> Server::aliased(std::optional<Endpoint> target) const {
  if (!target) return target;
  const auto named = [&](const std::string& name) { return equals_ignoring_case(target->host, name); };
  if (std::ranges::any_of(options_.loopback_names, named)) target->host = loopback_address;
  return target;
}

bool Server::is_geo_host(std::string_view host) const {
  return equals_ignoring_case(host, options_.geo_host);
}

// Decrements only while the count is positive. A failed exchange reloads `left` and retries, so
// concurrent callers each consume at most one. With N=2, three calls return true, true, false.
bool Server::take_forced_407() {
  auto left = forced_407_left_.load();
  while (left > 0 && !forced_407_left_.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// Does nothing unless verbose is set, and adds " exit=..." only when an exit was assigned.
void Server::note(const Request& request, std::string_view outcome) const {
  if (!options_.verbose) return;
  const auto exit = request.exit_ip.empty() ? std::string() : fmt::format(" exit={}", request.exit_ip);
  fmt::print(stderr, "upstream-sim: {} {} user={}{} -> {}\n", request.line.method, request.line.target,
             request.claimed_user, exit, outcome);
}

}  // namespace tarnwick::upstream_sim
