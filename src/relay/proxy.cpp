// Serving one client connection.
//
// The rule the inner coroutines rely on: a parameter passes by reference only into a coroutine
// that is awaited at once (alone, or as a leg of a race that is itself awaited at once), so the
// caller's frame, which owns the socket, head or records referred to, outlives the callee. A
// coroutine that is spawned or kept for later takes its parameters by value.

#include "relay/proxy.hpp"

#include <array>
#include <atomic>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "relay/copy.hpp"
#include "relay/head.hpp"
#include "relay/read_head.hpp"
#include "relay/relay.hpp"
#include "runtime/io.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tarnwick::relay {
namespace {

using asio::ip::tcp;
using logging::Level;
constexpr std::string_view log_target = "tarnwick::relay::proxy";
using runtime::use_tuple;
using runtime::write_all;
using text::ascii_lower;
using text::iequals_ascii;

/// Connects to the upstream, resolving its host at every dial and trying the addresses in order.
asio::awaitable<std::error_code> dial(tcp::socket& socket, const RelayShared& shared) {
  std::error_code parse_error;
  const auto address = asio::ip::make_address(shared.upstream.host, parse_error);
  if (!parse_error) {
    // A literal address resolves to itself; skipping the resolver keeps dials off its thread.
    const tcp::endpoint endpoint(address, shared.upstream.port);
    std::error_code open_error;
    socket.open(endpoint.protocol(), open_error);
    if (!open_error) open_error = make_non_blocking(socket);
    if (open_error) co_return open_error;
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    co_return ec;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(shared.upstream.host, std::to_string(shared.upstream.port), use_tuple);
  if (rec) co_return rec;
  auto [cec, endpoint] = co_await asio::async_connect(socket, results, use_tuple);
  (void)endpoint;
  co_return cec;
}

/// Dials the upstream for `client`; when that fails, logs it and answers the client with `refusal`.
/// Whether the upstream is connected.
asio::awaitable<bool> dial_or_refuse(tcp::socket& client, tcp::socket& upstream, std::string_view refusal,
                                     const RelayShared& shared) {
  const auto ec = co_await dial(upstream, shared);
  if (!ec) co_return true;
  logging::log(Level::Warn, log_target, {}, "upstream connect failed: {}", ec);
  co_await write_all(client, refusal);
  co_return false;
}

/// Records one finished exchange: the traffic meter first, then the bandwidth tracker.
void record(const RelayShared& shared, std::string_view host, std::uint64_t bytes) {
  shared.records->meter.record(host, bytes);
  shared.records->bandwidth->record(bytes);
}

/// True when `read_head` stopped at the end of the stream rather than at the empty line. The
/// stream must not be read again then: Asio's epoll reactor waits for a new readiness edge before
/// it retries a read that found the end, and a finished peer never sends one.
bool stream_ended(const Head& head) noexcept { return !find_bytes(head.head, "\r\n\r\n"); }

/// Which sides of a tunnel had their end read already, while their heads were read.
struct EndsRead {
  bool client = false;
  bool upstream = false;
};

/// Unregisters the tunnel and records its bytes exactly once, however the tunnel ends.
class TunnelRecord {
 public:
  TunnelRecord(const RelayShared& shared, std::uint64_t id, std::string_view host,
               const std::atomic<std::uint64_t>& bytes)
      : shared_(shared), id_(id), host_(host), bytes_(bytes) {}
  TunnelRecord(const TunnelRecord&) = delete;
  TunnelRecord& operator=(const TunnelRecord&) = delete;
  ~TunnelRecord() {
    shared_.records->tunnels.unregister(id_);
    record(shared_, host_, bytes_.load(std::memory_order_relaxed));
  }

 private:
  const RelayShared& shared_;
  std::uint64_t id_;
  std::string_view host_;
  const std::atomic<std::uint64_t>& bytes_;
};

asio::awaitable<std::error_code> run_tunnel(tcp::socket& client, tcp::socket upstream,
                                            const std::string& target, std::string label, std::string early,
                                            EndsRead ends, const RelayShared& shared) {
  if (auto ec = co_await write_all(client, replies::tunnel_open)) co_return ec;
  if (!early.empty()) {
    if (auto ec = co_await write_all(client, early)) co_return ec;
    std::string().swap(early);
  }

  auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  std::atomic<std::uint64_t> bytes{0};
  runtime::CancelToken token;
  const auto id = shared.records->tunnels.register_tunnel(std::move(label), token, last_activity);
  const TunnelRecord recorded(shared, id, connect_meter_host(target), bytes);

  // The idle-tunnel closer cancels the token from its own thread; the copy stops on this one.
  const auto ex = co_await asio::this_coro::executor;
  auto copy =
      std::make_shared<TwoWayCopy>(TunnelStream{client, *last_activity, bytes},
                                   TunnelStream{upstream, *last_activity, bytes}, ends.client, ends.upstream);
  const auto registration =
      runtime::on_cancel_post(token, ex, copy, [](TwoWayCopy& tunnel_copy) { tunnel_copy.stop(); });
  const auto [ending] = co_await TwoWayCopy::async_run(std::move(copy), use_tuple);

  // The relay's stop ends the tunnel silently; every other ending says how it went.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) {
    if (ending == asio::error::operation_aborted && token.is_cancelled()) {
      logging::log(Level::Debug, log_target, {{"target", std::string_view(target)}},
                   "closed idle tunnel on identity change; client re-dials fresh");
    } else if (ending) {
      logging::log(Level::Debug, log_target, {{"target", std::string_view(target)}}, "tunnel io ended: {}",
                   ending);
    } else {
      logging::log(Level::Debug, log_target, {{"target", std::string_view(target)}}, "tunnel closed");
    }
  }
  co_return std::error_code{};
}

bool lean_content_type(std::string_view content_type) {
  const auto lower = ascii_lower(content_type);
  const std::string_view t(lower);
  return t.starts_with("image/") || t.starts_with("video/") || t.starts_with("font/") ||
         t.find("font") != std::string_view::npos;
}

/// The client's head with its proxy and connection lines replaced by ours.
std::string rewrite_head(std::string_view head, std::string_view authorization,
                         const std::optional<std::string>& user_agent) {
  const std::string decoded = text::utf8_lossy(head);
  std::string out;
  out.reserve(head.size() + 64);
  std::string_view rest(decoded);
  bool first = true;
  while (true) {
    const auto end = rest.find("\r\n");
    const std::string_view piece = rest.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (first) {
      out.append(piece).append("\r\n");
      first = false;
    } else {
      if (piece.empty()) break;
      const auto lower = ascii_lower(piece.substr(0, std::min<std::size_t>(piece.size(), 20)));
      const std::string_view l(lower);
      const bool dropped = l.starts_with("proxy-connection:") || l.starts_with("proxy-authorization:") ||
                           l.starts_with("connection:") ||
                           (user_agent && (l.starts_with("user-agent:") || l.starts_with("sec-ch-ua")));
      if (!dropped) out.append(piece).append("\r\n");
    }
    if (last) break;
    rest.remove_prefix(end + 2);
  }
  out.append("Proxy-Authorization: ").append(authorization).append("\r\n");
  out.append("Connection: close\r\n");
  if (user_agent) out.append("User-Agent: ").append(*user_agent).append("\r\n");
  out.append("\r\n");
  return out;
}

/// Carries request-body bytes that follow the head until the answer is done; ends only on a
/// failed write to the upstream (a client that stops sending just leaves it waiting).
asio::awaitable<std::error_code> pump_body(tcp::socket& client, tcp::socket& upstream, std::uint64_t& sent) {
  std::array<char, tunnel_buffer_size> buffer;
  for (;;) {
    auto [rec, n] = co_await client.async_read_some(asio::buffer(buffer), use_tuple);
    if (rec == asio::error::operation_aborted) co_return std::error_code{};
    if (rec) break;
    auto [wec, written] = co_await asio::async_write(upstream, asio::buffer(buffer.data(), n), use_tuple);
    sent += written;
    if (wec) co_return wec;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(use_tuple);
  co_return std::error_code{};
}

/// Reads the answer and either drops it (lean mode) or relays it until the upstream closes.
asio::awaitable<std::error_code> relay_answer(tcp::socket& client, tcp::socket& upstream,
                                              const std::uint64_t& sent, std::string_view host,
                                              const RelayShared& shared) {
  Head answer;
  if (auto ec = co_await read_head(upstream, answer)) co_return ec;

  const auto content_type = find_header(answer.head, "content-type").value_or(std::string{});
  if (shared.records->lean.enabled.load() && lean_content_type(content_type)) {
    const auto length = find_header(answer.head, "content-length");
    const auto declared =
        parse_content_length(length ? std::optional<std::string_view>(*length) : std::nullopt);
    shared.records->lean.saved_bytes.fetch_add(declared.value_or(0));
    record(shared, host, sent + answer.head.size());
    co_await write_all(client, replies::lean_drop);
    co_return std::error_code{};
  }

  if (auto ec = co_await write_all(client, answer.head)) co_return ec;
  if (!answer.rest.empty()) {
    if (auto ec = co_await write_all(client, answer.rest)) co_return ec;
  }
  const std::uint64_t early = answer.head.size() + answer.rest.size();
  const bool upstream_ended = stream_ended(answer);
  Head().head.swap(answer.head);

  // Bytes copied before a failure crossed the network too, so they are counted.
  std::uint64_t copied = 0;
  if (!upstream_ended) co_await copy_to_end(upstream, client, copied);
  record(shared, host, sent + early + copied);
  co_return std::error_code{};
}

/// The CONNECT path; `client_ended`: the client's end was read with its head.
asio::awaitable<std::error_code> connect_dialogue(tcp::socket& client, std::string target, bool client_ended,
                                                  const RelayShared& shared) {
  const auto ex = co_await asio::this_coro::executor;
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto auth = co_await session::upstream_authorization(shared.upstream.session);
    logging::log(Level::Debug, log_target,
                 {{"target", std::string_view(target)},
                  {"session", std::string_view(auth.label)},
                  {"attempt", attempt}},
                 "upstream CONNECT: dialing fresh socket with session id");

    tcp::socket upstream(ex);
    const bool dialled = co_await dial_or_refuse(client, upstream, replies::upstream_unreachable, shared);
    if (!dialled) co_return std::error_code{};
    const auto request = fmt::format(
        "CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: {}\r\nProxy-Connection: "
        "keep-alive\r\n\r\n",
        target, target, auth.proxy_authorization);
    if (auto ec = co_await write_all(upstream, request)) co_return ec;

    Head answer;
    if (auto ec = co_await read_head(upstream, answer)) co_return ec;
    const auto status = parse_status(answer.head);

    if (status == 407 && attempt == 0) {
      logging::log(Level::Warn, log_target, {{"target", std::string_view(target)}},
                   "upstream 407; rotating identity and retrying");
      {
        auto guard = co_await shared.upstream.session->lock.lock();
        shared.upstream.session->session.regenerate();
      }
      continue;  // this upstream socket closes here, with whatever it sent
    }
    if (status == 407) {
      logging::log(Level::Warn, log_target, {{"target", std::string_view(target)}},
                   "upstream 407 after retry: proxy auth failed");
      co_await write_all(client, replies::auth_failed);
      co_return std::error_code{};
    }
    if (status != 200) {
      if (logging::enabled(Level::Warn, log_target)) {
        logging::log(
            Level::Warn, log_target, {{"target", std::string_view(target)}, {"code", std::uint64_t{status}}},
            "upstream CONNECT refused: {}", logging::redact_basic_auth(text::utf8_lossy(answer.head)));
      }
      co_await write_all(client, replies::connect_refused);
      co_return std::error_code{};
    }
    const EndsRead ends{client_ended, stream_ended(answer)};
    std::string early = std::move(answer.rest);
    answer = Head{};  // the head's buffer is not kept for the tunnel's life
    co_return co_await run_tunnel(client, std::move(upstream), target, std::move(auth.label),
                                  std::move(early), ends, shared);
  }
}

/// The plain-HTTP path, with the client's head and the bytes that came with it.
asio::awaitable<std::error_code> serve_http(tcp::socket& client, Head request, std::string target,
                                            const RelayShared& shared) {
  const auto ex = co_await asio::this_coro::executor;
  const auto auth = co_await session::upstream_authorization(shared.upstream.session);
  logging::log(Level::Debug, log_target,
               {{"target", std::string_view(target)}, {"session", std::string_view(auth.label)}},
               "upstream HTTP: dialing fresh with session id");

  tcp::socket upstream(ex);
  const bool dialled = co_await dial_or_refuse(client, upstream, replies::bad_gateway, shared);
  if (!dialled) co_return std::error_code{};

  const auto head =
      rewrite_head(request.head, auth.proxy_authorization, shared.records->live.http_override());
  std::uint64_t sent = 0;
  {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(request.rest)};
    auto [ec, n] = co_await asio::async_write(upstream, parts, use_tuple);
    if (ec) co_return ec;
    sent = n;
  }
  request = Head{};

  const auto host = http_meter_host(target);
  auto outcome = co_await runtime::race(relay_answer(client, upstream, sent, host, shared),
                                        pump_body(client, upstream, sent));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return std::get<1>(outcome);
}

}  // namespace

asio::awaitable<std::error_code> serve_client(tcp::socket client, std::shared_ptr<const RelayShared> shared) {
  // Switched before the first read, once for the connection's life; a failure here shows again
  // where a copy needs the mode.
  (void)make_non_blocking(client);
  Head request;
  if (auto ec = co_await read_head(client, request)) co_return ec;
  if (request.head.empty()) co_return std::error_code{};

  auto line = parse_request_line(request.head);
  if (is_local_request(line)) {
    // The port the client reached is the relay's own; a request addressed to any other name
    // gets what an unknown path gets.
    std::error_code endpoint_error;
    const auto port = client.local_endpoint(endpoint_error).port();
    const bool ours = !endpoint_error && names_relay_host(request.head, port);
    const auto reply = ours && local_path(line.target) == "/proxy.pac"
                           ? replies::pac(shared->records->pac.get())
                           : replies::not_found();
    co_return co_await write_all(client, reply);
  }
  if (shared->records->bandwidth->over_limit()) {
    co_await write_all(client, replies::bandwidth_limit);
    co_return std::error_code{};
  }
  if (iequals_ascii(line.method, "CONNECT")) {
    // Whatever the client sent after its CONNECT head is not forwarded.
    const bool client_ended = stream_ended(request);
    request = Head{};
    co_return co_await connect_dialogue(client, std::move(line.target), client_ended, *shared);
  }
  co_return co_await serve_http(client, std::move(request), std::move(line.target), *shared);
}

}  // namespace tarnwick::relay
