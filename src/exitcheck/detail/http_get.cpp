/*
 * Performs one plain-HTTP GET through an HTTP proxy on a fresh easy handle. The proxy address is
 * first parsed with libcurl's URL parser, then the handle is configured, and read_answer collects
 * the body under max_body_bytes whatever the status. Each failure is tagged with the stage at
 * which it happened.
 */
#include "exitcheck/detail/http_get.hpp"

#include <memory>
#include <string_view>

#include <curl/curl.h>

#include "curl/curl.hpp"
#include "curl/transfer.hpp"

namespace tarnwick::exitcheck::detail {
namespace {

constexpr std::string_view client_unavailable_text = "the HTTP client could not be initialised";

using curl::curl_ready;
using curl::Easy;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// The client's own reading of the proxy address, before anything is built around it.
std::optional<std::string> proxy_refusal(const std::string& proxy) {
  // If a URL handle cannot be made, the client is reported as unavailable.
  Url url(curl_url());
  if (!url) return std::string(client_unavailable_text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), 0);
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  return std::nullopt;
}

// Every call in the list has already run by the time this is reached, so all options are set even
// after one fails; only the first failing code is reported.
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
CURLcode configure(CURL* h, const ProxyGet& request) {
  const CURLcode code = first_failure({
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http"),
      curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str()),
      curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)),
      curl_easy_setopt(h, CURLOPT_NOPROXY, ""),
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
  });
  // A failed option batch stops here. Without a login, the proxy gets no credentials.
  if (code != CURLE_OK || !request.login) return code;
  return configure_login(h, *request.login);
}

}  // namespace

GetOutcome http_get(const ProxyGet& request) {
  if (!curl_ready()) return GetFailure{GetStage::client_failed, std::string(client_unavailable_text)};
  if (auto refusal = proxy_refusal(request.proxy))
    return GetFailure{GetStage::proxy_refused, std::move(*refusal)};
  Easy handle(curl_easy_init());
  if (!handle) return GetFailure{GetStage::client_failed, std::string(client_unavailable_text)};
  if (const CURLcode code = configure(handle.get(), request); code != CURLE_OK) {
    return GetFailure{GetStage::client_failed, curl_easy_strerror(code)};
  }
  // No status filter is passed, so the body of any status is read, error pages included.
  curl::Answer answer = curl::read_answer(handle.get(), max_body_bytes);
  // Without a final head, any failure text is dropped and only the stage is kept.
  if (!answer.status) return GetFailure{GetStage::no_answer, {}};
  // This covers a body over max_body_bytes as well as a transfer that broke after the head.
  if (!answer.failure.empty()) return GetFailure{GetStage::body_failed, std::move(answer.failure)};
  return std::move(answer.body);
}

}  // namespace tarnwick::exitcheck::detail
