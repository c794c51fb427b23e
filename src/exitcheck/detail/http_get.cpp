#include "exitcheck/detail/http_get.hpp"

#include <array>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "curl/curl.hpp"

namespace tarnwick::exitcheck::detail {
namespace {

constexpr std::string_view body_too_large_text = "answer body is larger than {} bytes";
constexpr std::string_view client_unavailable_text = "the HTTP client could not be initialised";
constexpr long first_final_status = 200;

using curl::curl_ready;
using curl::Easy;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// One exchange's progress, filled in by libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  bool head_received = false;
  bool body_too_large = false;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// Called per header line; the blank line that ends a head with a final status (not 1xx) means
// the answer head is complete.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= first_final_status) transfer->head_received = true;
  return length;
}

// Returning less than was offered ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer->body.size() + length > max_body_bytes) {
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body.append(data, length);
  return length;
}

// The client's own reading of the proxy address, before anything is built around it.
std::optional<std::string> proxy_refusal(const std::string& proxy) {
  Url url(curl_url());
  if (!url) return std::string(client_unavailable_text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), 0);
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  return std::nullopt;
}

CURLcode first_failure(std::initializer_list<CURLcode> codes) {
  for (const CURLcode code : codes) {
    if (code != CURLE_OK) return code;
  }
  return CURLE_OK;
}

CURLcode configure_login(CURL* h, const ProxyLogin& login) {
  return first_failure({
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, login.user.c_str()),
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, login.password.c_str()),
      // Basic alone is sent with the first request instead of waiting for a 407.
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC)),
  });
}

// An empty no-proxy list and an explicit proxy keep http_proxy, no_proxy and the like out of it.
CURLcode configure(CURL* h, const ProxyGet& request, Transfer& transfer) {
  const CURLcode code = first_failure({
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"),
      curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str()),
      curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)),
      curl_easy_setopt(h, CURLOPT_NOPROXY, ""),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.error_buffer.data()),
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header),
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer),
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body),
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer),
  });
  if (code != CURLE_OK || !request.login) return code;
  return configure_login(h, *request.login);
}

std::string body_failure_text(CURLcode code, const Transfer& transfer) {
  if (transfer.body_too_large) return fmt::format(body_too_large_text, max_body_bytes);
  if (transfer.error_buffer[0] != '\0') return std::string(transfer.error_buffer.data());
  return curl_easy_strerror(code);
}

}  // namespace

GetOutcome http_get(const ProxyGet& request) {
  if (!curl_ready()) return {GetStage::client_failed, std::string(client_unavailable_text), {}};
  if (auto refusal = proxy_refusal(request.proxy)) return {GetStage::proxy_refused, std::move(*refusal), {}};
  Easy handle(curl_easy_init());
  if (!handle) return {GetStage::client_failed, std::string(client_unavailable_text), {}};
  Transfer transfer;
  transfer.handle = handle.get();
  if (const CURLcode code = configure(handle.get(), request, transfer); code != CURLE_OK) {
    return {GetStage::client_failed, curl_easy_strerror(code), {}};
  }
  const CURLcode code = curl_easy_perform(handle.get());
  if (!transfer.head_received) return {GetStage::no_answer, {}, {}};
  if (code != CURLE_OK) return {GetStage::body_failed, body_failure_text(code, transfer), {}};
  return {GetStage::answered, {}, std::move(transfer.body)};
}

}  // namespace tarnwick::exitcheck::detail
