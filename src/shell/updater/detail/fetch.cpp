/*
 * Runs one blocking HTTPS GET through libcurl. fetch checks that the library is ready, makes an
 * easy handle, configures it from the request and hands the request's callbacks to curl::perform
 * as hooks. The outcome reports whether a final head arrived, whether a callback or cancellation
 * ended the exchange, and otherwise the client's failure text.
 */
#include "shell/updater/detail/fetch.hpp"

#include <curl/curl.h>

#include "curl/curl.hpp"
#include "curl/transfer.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view client_unavailable_text = "the HTTP client could not be initialised";
constexpr long max_redirects = 5;
// An exchange that moves less than this many bytes per second for the whole stall limit is given up.
constexpr long stall_bytes_per_second = 1;
constexpr long connect_seconds = 30;

void configure(CURL* h, const FetchRequest& request, curl_blob& roots) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Both the first address and every redirect target are limited to https, with at most
  // max_redirects hops.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  // Keeps libcurl from using signals for its timeouts, which it needs when transfers run on
  // threads other than the main one.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_seconds);
  // With a stall limit of 30, libcurl gives up once the transfer averages under 1 byte per second
  // for 30 seconds in a row.
  if (request.stall_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
  }
  if (request.time_limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  }
  // An empty proxy keeps libcurl from taking one from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Only the request's certificates are trusted, read from the blob given in fetch.
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
  // Without this libcurl would also trust the system's certificate directory.
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

}  // namespace

FetchOutcome fetch(const FetchRequest& request) {
  // Both set-up failures report as unanswered, not stopped and not cancelled.
  if (!curl::curl_ready()) return {false, false, false, std::string(client_unavailable_text)};
  curl::Easy handle(curl_easy_init());
  if (!handle) return {false, false, false, std::string(client_unavailable_text)};
  // CURL_BLOB_NOCOPY makes libcurl read the certificates from the request's own memory, so
  // root_certificates must stay alive until perform returns; the const_cast only fits curl_blob's
  // non-const data field.
  curl_blob roots{const_cast<char*>(request.root_certificates.data()), request.root_certificates.size(),
                  CURL_BLOB_NOCOPY};
  configure(handle.get(), request, roots);
  curl::Hooks hooks;
  // The request's head callback sees only the final head's status and announced length.
  hooks.on_head = [&](const curl::FinalHead& head) { return request.on_head(head.status, head.length); };
  hooks.on_body = request.on_body;
  // A null cancelled pointer means the exchange is never cancelled.
  hooks.cancelled = [&] { return request.cancelled != nullptr && request.cancelled->load(); };
  hooks.follow_redirects = true;
  curl::Exchange exchange = curl::perform(handle.get(), hooks);
  return {exchange.head.has_value(), exchange.stopped, exchange.cancelled, std::move(exchange.failure)};
}

}  // namespace tarnwick::shell::updater::detail
