/*
 * Runs one libcurl transfer whose callbacks reach a Transfer record on perform's stack through
 * their user pointer. on_header picks out the final head and asks the on_head hook, while on_body
 * and on_progress pass on body pieces and cancellation checks. When a hook refuses, the exchange
 * is marked stopped, not failed. read_answer supplies hooks that gather the body under a size
 * limit.
 */
#include "curl/transfer.hpp"

#include <array>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace tarnwick::curl {
namespace {

constexpr std::string_view body_too_large_text = "answer body is larger than {} bytes";

// One exchange's state, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Hooks* hooks = nullptr;
  Exchange exchange;
  // Whether the head being read names a Location.
  bool location_seen = false;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// libcurl hands over every head: interim 1xx ones, and those of the redirects it follows (a 3xx
// with a Location), before the final answer's, whose end is its empty line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (transfer->exchange.head) return length;  // the trailers of a chunked body
  // Each status line starts a new head, so the Location flag left by an earlier head is cleared.
  if (text::istarts_with_ascii(line, "http/")) transfer->location_seen = false;
  if (text::istarts_with_ascii(line, "location:")) transfer->location_seen = true;
  // Only the blank line that ends a head goes on to classify that head.
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  // A 3xx counts as a followed redirect only when following is on and the same head named a
  // Location; otherwise it is the final answer.
  const bool redirect =
      transfer->hooks->follow_redirects && status >= 300 && status < 400 && transfer->location_seen;
  // 1xx heads are interim and are passed over.
  if (status < 200 || redirect) return length;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // The head is recorded before on_head is asked, so a refused status is still reported. libcurl
  // gives -1 when no length was announced, which leaves length empty.
  FinalHead& head = transfer->exchange.head.emplace(FinalHead{status, std::nullopt});
  if (announced >= 0) head.length = static_cast<std::uint64_t>(announced);
  if (!transfer->hooks->on_head || transfer->hooks->on_head(head)) return length;
  // Marking the stop keeps perform from reporting the write error that libcurl then raises as a
  // failure.
  transfer->exchange.stopped = true;
  return 0;  // less than was offered ends the transfer
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->hooks->on_body || transfer->hooks->on_body(std::string_view(data, length))) return length;
  transfer->exchange.stopped = true;
  return 0;
}

// This is installed only when a cancelled hook exists, because it calls that hook unconditionally.
// A nonzero return makes libcurl abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->hooks->cancelled()) return 0;
  transfer->exchange.cancelled = true;
  return 1;
}

}  // namespace

Exchange perform(CURL* handle, const Hooks& hooks) {
  Transfer transfer;
  transfer.handle = handle;
  transfer.hooks = &hooks;
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, hooks.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // The transfer-info callback runs only when progress reporting is switched on.
  if (hooks.cancelled) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  const CURLcode code = curl_easy_perform(handle);
  // The state above ends with this call; the handle must not point into it afterwards.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
  Exchange& exchange = transfer.exchange;
  // Ends caused by a hook or by cancellation leave failure empty. libcurl's detailed error-buffer
  // text is preferred over the generic text for the code.
  if (code != CURLE_OK && !exchange.stopped && !exchange.cancelled) {
    exchange.failure = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer.data())
                                                        : std::string(curl_easy_strerror(code));
  }
  return std::move(exchange);
}

Answer read_answer(CURL* handle, std::size_t body_limit, const std::function<bool(long status)>& wanted) {
  Answer answer;
  bool too_large = false;
  Hooks hooks;
  hooks.on_head = [&](const FinalHead& head) { return !wanted || wanted(head.status); };
  hooks.on_body = [&](std::string_view piece) {
    // The piece is compared with the room left, which cannot underflow because the body never
    // exceeds the limit. For example, with limit 65536, body 65000 and piece 1000, 1000 > 536, so
    // nothing is appended and the transfer stops.
    too_large = piece.size() > body_limit - answer.body.size();
    if (!too_large) answer.body.append(piece);
    return !too_large;
  };
  Exchange exchange = perform(handle, hooks);
  if (exchange.head) answer.status = exchange.head->status;
  if (too_large) {
    answer.failure = fmt::format(body_too_large_text, body_limit);
  } else {
    answer.failure = std::move(exchange.failure);
  }
  // A partial body is never returned. It is dropped on any failure and whenever a hook stopped the
  // exchange, including when the status was not wanted.
  if (!answer.failure.empty() || exchange.stopped) answer.body.clear();
  return answer;
}

}  // namespace tarnwick::curl
