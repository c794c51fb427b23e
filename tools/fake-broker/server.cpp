/*
 * Runs the fake broker's HTTPS side. accept_loop spawns one serve coroutine per connection, and
 * serve does the TLS handshake and then loops: it reads a request, logs it, holds it at its
 * endpoint's gate until enough requests have gathered, chooses the answer from the scenario and
 * writes it with its delay, interim head and mid-body stall. The Endpoint counters and gates are
 * shared by all connections and touched only from coroutines on the one io_context. A connection
 * ends on end of stream, an error, Connection: close or an answer sent without Content-Length.
 */
#include "server.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick::fake_broker {
namespace {

using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

// A head that does not end within this many bytes makes async_read_until fail, and the connection
// is dropped.
constexpr std::size_t max_head_bytes = 64 * 1024;
// An announced body larger than this throws in read_request and ends the connection.
constexpr std::size_t max_body_bytes = 1024 * 1024;
constexpr std::string_view creds_path = "/api/creds";
constexpr std::string_view health_path = "/api/health";
constexpr std::string_view update_path = "/latest.json";
constexpr std::string_view package_path = "/package";
// GET /moved/<path> answers 302 with Location: /<path>.
constexpr std::string_view moved_prefix = "/moved";
constexpr std::string_view origin_placeholder = "{origin}";

// tolower is given an unsigned char value because a negative char lies outside its domain.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only the statuses listed get their phrase; any other gets the word "Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// 1xx, 204 and 304 answers carry no body, so neither a body nor a length is sent for them.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string response_head(const Answer& answer, std::size_t body_size) {
  const int status = answer.status;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                     "\r\nContent-Type: " + answer.content_type + "\r\n";
  if (!answer.location.empty()) head += "Location: " + answer.location + "\r\n";
  if (!status_has_body(status)) return head + "\r\n";
  // Without a length the body is framed by closing the connection, which serve does right after
  // writing.
  head += answer.announce_length ? "Content-Length: " + std::to_string(body_size) + "\r\n"
                                 : "Connection: close\r\n";
  return head + "\r\n";
}

// Zero or negative waits return at once; as_tuple keeps a cancelled timer from throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // An absent header comes back as an empty string, the same as an empty value; the name must be
  // given in lower case.
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

namespace {

// Parses "METHOD target HTTP/x.y" and the header lines; throws on a head it cannot use.
Request parse_head(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos)
    throw std::runtime_error("bad request line");
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string_view::npos) {
    auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    line = head.substr(start, line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return r;
}

// Reads one request; none when the peer closed the connection between requests.
asio::awaitable<std::optional<Request>> read_request(Stream& stream, std::string& buf) {
  auto [ec, n] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buf, max_head_bytes), "\r\n\r\n",
                                      asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // n counts through the blank line, and dropping its last CR LF leaves every header line ending
  // in CR LF for parse_head's loop.
  auto request = parse_head(std::string_view(buf).substr(0, n - 2));
  // Bytes read past the head stay in buf as the start of the body or of the next pipelined
  // request.
  buf.erase(0, n);
  const std::string length_text = request.header("content-length");
  // stoul throws on a non-numeric length, and serve's catch then ends the connection.
  const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
  if (length > max_body_bytes) throw std::runtime_error("body too large");
  // The interim 100 goes out only while the body is still missing from buf, so a client whose body
  // already arrived gets none.
  if (lower(request.header("expect")) == "100-continue" && buf.size() < length) {
    co_await asio::async_write(stream, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                               asio::use_awaitable);
  }
  while (buf.size() < length) {
    char chunk[4096];
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(chunk),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
    // A connection lost mid-body is handled like a close between requests.
    if (rec) co_return std::nullopt;
    buf.append(chunk, got);
  }
  request.body = buf.substr(0, length);
  buf.erase(0, length);
  co_return request;
}

asio::awaitable<void> write_answer(Stream& stream, const Answer& answer) {
  const std::string_view body = status_has_body(answer.status) ? answer.body : std::string_view();
  std::string head = response_head(answer, body.size());
  // The interim head is placed before the final head in the same write, e.g. "HTTP/1.1 103 Early
  // Hints" and a blank line.
  if (answer.interim != 0) {
    head.insert(0, "HTTP/1.1 " + std::to_string(answer.interim) + " " +
                       std::string(reason_phrase(answer.interim)) + "\r\n\r\n");
  }
  // The first write carries the head and size/2 body bytes, the second the rest after the stall; a
  // 5-byte body goes out as 2 bytes, then 3.
  const std::size_t half = body.size() / 2;
  co_await asio::async_write(
      stream, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body.substr(0, half))},
      asio::use_awaitable);
  co_await sleep_for(answer.stall);
  co_await asio::async_write(stream, asio::buffer(body.substr(half)), asio::use_awaitable);
}

// The account check: 400 for a body without the two strings, 401 for a wrong login.
std::optional<int> account_refusal(const Account& account, const std::string& body) {
  // Parsing without exceptions turns malformed JSON into a discarded value that is not an object,
  // which gives 400.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("username") || !j.contains("password") || !j["username"].is_string() ||
      !j["password"].is_string())
    return 400;
  if (j["username"] != account.username || j["password"] != account.password) return 401;
  return std::nullopt;
}

// Each search resumes just past the inserted origin, so the origin text itself is never scanned
// for the placeholder.
std::string with_origin(std::string text, const std::string& origin) {
  for (std::size_t at = text.find(origin_placeholder); at != std::string::npos;
       at = text.find(origin_placeholder, at + origin.size())) {
    text.replace(at, origin_placeholder.size(), origin);
  }
  return text;
}

}  // namespace

Server::Server(asio::io_context& io, asio::ssl::context& tls, Scenario scenario,
               const std::optional<std::filesystem::path>& log_path, unsigned short port)
    : io_(io),
      tls_(tls),
      acceptor_(io, {asio::ip::make_address_v4("127.0.0.1"), port}),
      creds_(io, std::move(scenario.creds)),
      health_(io, std::move(scenario.health)),
      update_(io, std::move(scenario.update)),
      account_(std::move(scenario.account)),
      package_(std::move(scenario.package)) {
  // Append mode keeps earlier lines; a file that cannot be opened stops construction.
  if (log_path) {
    log_.emplace(*log_path, std::ios::app);
    if (!*log_) throw std::runtime_error("cannot open the log file " + log_path->string());
  }
}

// With port 0 at construction this reports the port the system chose.
unsigned short Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::start() { asio::co_spawn(io_, accept_loop(), asio::detached); }

asio::awaitable<void> Server::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    // Any accept error, such as a closed acceptor, ends the loop for good.
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Server::serve(asio::ip::tcp::socket socket) {
  Stream stream(std::move(socket), tls_);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string buf;
    while (auto request = co_await read_request(stream, buf)) {
      // Each request is logged before any gathering or delay, so the log follows arrival order.
      record(*request);
      // Only creds, health and update can gather; other paths go straight to their answer.
      if (Endpoint* e = endpoint_for(*request)) co_await gather(*e);
      const Answer answer = answer_for(*request);
      co_await sleep_for(answer.delay);
      co_await write_answer(stream, answer);
      if (!answer.announce_length) {
        // The body ends here; a TLS client tells that from a connection cut short by the
        // close_notify, which it would otherwise miss.
        auto [ec] = co_await stream.async_shutdown(asio::experimental::as_tuple(asio::use_awaitable));
        (void)ec;
        break;
      }
      // The client's Connection: close ends the loop after the full answer is written.
      if (lower(request->header("connection")) == "close") break;
    }
  } catch (const std::exception&) {
    // A client that gives up (a refused certificate, a time limit) only ends its connection.
  }
  // The socket is closed whatever happened; a TLS shutdown is sent only on the unannounced-length
  // path above.
  asio::error_code ignored;
  stream.lowest_layer().close(ignored);
}

// With gather 3, the first two requests wait on the gate, whose expiry was set to the far future
// so only cancel ends the wait. The third cancels it, releasing both, and because arrived then
// stays at 3 or more, every later request passes at once. With gather 0 or 1 no request waits.
asio::awaitable<void> Server::gather(Endpoint& endpoint) {
  if (++endpoint.arrived >= endpoint.answer.gather) {
    endpoint.gate.cancel();
    co_return;
  }
  co_await endpoint.gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

Server::Endpoint* Server::endpoint_for(const Request& request) {
  if (request.method == "POST" && request.path == creds_path) return &creds_;
  if (request.method == "GET" && request.path == health_path) return &health_;
  if (request.method == "GET" && request.path == update_path) return &update_;
  return nullptr;
}

Answer Server::answer_for(const Request& request) const {
  if (request.method == "GET" && request.path == health_path) return health_.answer;
  if (request.method == "GET" && request.path == update_path) {
    Answer answer = update_.answer;
    // The origin uses the bound port, so a manifest naming {origin}/package points back at this
    // server.
    answer.body = with_origin(std::move(answer.body), "https://127.0.0.1:" + std::to_string(port()));
    return answer;
  }
  if (request.method == "GET" && request.path == package_path) return package_;
  // Example: GET /moved/api/health answers 302 with Location /api/health; "/moved" alone, without
  // a slash, falls through to 404.
  if (request.method == "GET" && request.path.starts_with(std::string(moved_prefix) + "/")) {
    return Answer{302, "", {}, {}, 0, 0, "text/plain", request.path.substr(moved_prefix.size())};
  }
  // Any other method or path, including POST to health or update, gets an empty 404 with the
  // default JSON content type.
  if (request.method != "POST" || request.path != creds_path) return Answer{404, "", {}, {}, 0};
  Answer answer = creds_.answer;
  if (account_) {
    // A refusal keeps the creds answer's delay, stall and other delivery settings but replaces its
    // status and empties its body.
    if (auto refusal = account_refusal(*account_, request.body)) {
      answer.status = *refusal;
      answer.body.clear();
    }
  }
  return answer;
}

void Server::record(const Request& request) {
  if (!log_) return;
  nlohmann::json line = {{"method", request.method},
                         {"path", request.path},
                         {"headers", request.headers},
                         {"body", request.body}};
  *log_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  log_->flush();
}

}  // namespace tarnwick::fake_broker
