#include "shell/updater/detail/fetch.hpp"

#include <array>

#include <curl/curl.h>

#include "curl/curl.hpp"
#include "text/ascii.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view client_unavailable_text = "the HTTP client could not be initialised";
constexpr long max_redirects = 5;
// A download that moves less than this many bytes per second for the whole period is given up.
constexpr long stall_bytes_per_second = 1;
constexpr long stall_seconds = 60;
constexpr long connect_seconds = 30;

// One exchange's state, reached from libcurl's callbacks.
struct Transfer {
  const FetchRequest* request = nullptr;
  CURL* handle = nullptr;
  bool answered = false;
  bool stopped = false;
  bool cancelled = false;
  // Whether the head being read names a Location.
  bool location_seen = false;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// libcurl hands over every head: interim 1xx ones, and those of the redirects it follows (a
// 3xx with a Location), before the final answer's. Only the final one reaches `on_head`.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (text::istarts_with_ascii(line, "http/")) transfer->location_seen = false;
  if (text::istarts_with_ascii(line, "location:")) transfer->location_seen = true;
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool redirect = status >= 300 && status < 400 && transfer->location_seen;
  if (status < 200 || redirect) return length;
  transfer->answered = true;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  std::optional<std::uint64_t> body_length;
  if (announced >= 0) body_length = static_cast<std::uint64_t>(announced);
  if (transfer->request->on_head(status, body_length)) return length;
  transfer->stopped = true;
  return 0;
}

// Returning less than was offered ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->request->on_body(std::string_view(data, length))) return length;
  transfer->stopped = true;
  return 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto* cancelled = transfer->request->cancelled;
  if (cancelled == nullptr || !cancelled->load()) return 0;
  transfer->cancelled = true;
  return 1;
}

void configure(CURL* h, const FetchRequest& request, Transfer& transfer, curl_blob& roots) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_buffer.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
  if (request.time_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  }
  // An empty proxy keeps libcurl from taking one from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  // Without this libcurl would also trust the system's certificate directory.
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
}

}  // namespace

FetchOutcome fetch(const FetchRequest& request) {
  if (!curl::curl_ready()) return {false, false, false, std::string(client_unavailable_text)};
  curl::Easy handle(curl_easy_init());
  if (!handle) return {false, false, false, std::string(client_unavailable_text)};
  Transfer transfer;
  transfer.request = &request;
  transfer.handle = handle.get();
  curl_blob roots{const_cast<char*>(request.root_certificates.data()), request.root_certificates.size(),
                  CURL_BLOB_NOCOPY};
  configure(handle.get(), request, transfer, roots);
  const CURLcode code = curl_easy_perform(handle.get());
  FetchOutcome outcome{transfer.answered, transfer.stopped, transfer.cancelled, {}};
  if (code != CURLE_OK && !transfer.stopped && !transfer.cancelled) {
    outcome.failure = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer.data())
                                                       : std::string(curl_easy_strerror(code));
  }
  return outcome;
}

}  // namespace tarnwick::shell::updater::detail
