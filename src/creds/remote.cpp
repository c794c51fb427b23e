#include "creds/remote.hpp"

#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "creds/build_settings.hpp"
#include "creds/decode.hpp"
#include "creds/detail/root_bundle.hpp"
#include "curl/curl.hpp"
#include "curl/transfer.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::creds {
namespace {

constexpr char user_agent[] = "tarnwick/0.1";
constexpr std::string_view creds_path = "/api/creds";
constexpr std::string_view health_path = "/api/health";
constexpr char json_content_type[] = "Content-Type: application/json";
constexpr long status_ok = 200;
// The broker's answers are a few hundred bytes; a peer must not be able to fill the memory.
constexpr std::size_t max_body_bytes = std::size_t{64} * 1024;
constexpr std::string_view broker_status_text = "broker returned {}";
constexpr std::string_view health_status_text = "health returned {}";
constexpr std::string_view undecodable_body_text = "error decoding response body: {}";

using curl::curl_ready;
using curl::Easy;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

CredError network() { return {CredErrorKind::Network, {}}; }

// The record in a 200 answer's body, or `Other` saying why it could not be had.
template <class Decoded>
CredResult<Decoded> read_body(BrokerReply& reply, json::Result<Decoded> (*decode)(std::string_view)) {
  if (reply.failure) return CredError::other(std::move(*reply.failure));
  auto decoded = decode(reply.body);
  if (!decoded) return CredError::other(fmt::format(undecodable_body_text, decoded.error().message));
  return std::move(*decoded);
}

}  // namespace

// The settings and the caches (name lookups, TLS sessions) that all requests share. libcurl
// calls the lock functions around every use of a shared cache, from whichever thread runs the
// request; connections themselves are not shared, since libcurl cannot share them safely
// between concurrent threads.
struct BrokerClient::Shared {
  explicit Shared(BrokerSettings s) : settings(std::move(s)) {
    if (!curl_ready()) return;
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks.at(data).unlock();
  }

  // A handle set up with everything every request has in common.
  [[nodiscard]] Easy open(std::string_view path) const {
    if (!curl_ready()) return nullptr;
    Easy handle(curl_easy_init());
    if (!handle) return nullptr;
    CURL* h = handle.get();
    const std::string url = settings.origin + std::string(path);
    curl_blob roots{const_cast<char*>(settings.root_certificates.data()), settings.root_certificates.size(),
                    CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.time_limit.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
    // An empty proxy keeps libcurl from taking one from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    // Without this libcurl would also trust the system's certificate directory.
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, share);
    return handle;
  }

  BrokerSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

namespace {

// Runs one prepared request to its end and says what came of it. Only a 200 answer's body is
// read: any other status ends the exchange at its head.
BrokerReply perform(CURL* handle) {
  curl::Answer answer =
      curl::read_answer(handle, max_body_bytes, [](long status) { return status == status_ok; });
  if (!answer.status) return {};
  if (*answer.status != status_ok) return {answer.status, {}, {}};
  if (!answer.failure.empty()) return {answer.status, {}, std::move(answer.failure)};
  return {answer.status, std::move(answer.body), {}};
}

}  // namespace

BrokerSettings default_broker_settings() {
  return {std::string(built_in_broker_origin), std::string(detail::built_in_root_bundle()),
          broker_time_limit};
}

BrokerClient::BrokerClient(BrokerSettings settings)
    : shared_(std::make_unique<Shared>(std::move(settings))) {}
BrokerClient::BrokerClient(BrokerClient&&) noexcept = default;
BrokerClient& BrokerClient::operator=(BrokerClient&&) noexcept = default;
BrokerClient::~BrokerClient() = default;

BrokerReply BrokerClient::post_json(std::string_view path, std::string_view json_body) const {
  HeaderList headers(curl_slist_append(nullptr, json_content_type));
  Easy handle = shared_->open(path);
  if (!handle || !headers) return {};
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  return perform(handle.get());
}

BrokerReply BrokerClient::get(std::string_view path) const {
  Easy handle = shared_->open(path);
  if (!handle) return {};
  return perform(handle.get());
}

std::string login_request_body(const LoginRecord& login) {
  return json::compact({{"password", login.password}, {"username", login.username}});
}

CredResult<CredsResponse> sign_in_result(BrokerReply reply) {
  if (!reply.status) return network();
  switch (*reply.status) {
    case status_ok:
      return read_body(reply, &decode_creds_response);
    case 400:
      return CredError{CredErrorKind::BadRequest, {}};
    case 401:
      return CredError{CredErrorKind::Unauthorized, {}};
    case 429:
      return CredError{CredErrorKind::RateLimited, {}};
    case 500:
      return CredError{CredErrorKind::Unconfigured, {}};
    default:
      return CredError::other(fmt::format(broker_status_text, *reply.status));
  }
}

CredResult<ServiceHealth> health_result(BrokerReply reply) {
  if (!reply.status) return network();
  switch (*reply.status) {
    case status_ok: {
      auto health = read_body(reply, &decode_health_response);
      if (!health) return std::move(health).error();
      return to_service_health(std::move(health).value());
    }
    case 500:
      return CredError{CredErrorKind::Unconfigured, {}};
    default:
      return CredError::other(fmt::format(health_status_text, *reply.status));
  }
}

RemoteSource::RemoteSource(BrokerClient client, runtime::BlockingPool& pool)
    : client_(std::move(client)), pool_(&pool) {}

asio::awaitable<CredResult<CredsResponse>> RemoteSource::login(const LoginRecord& login) const {
  auto exchange = [this, body = login_request_body(login)] { return client_.post_json(creds_path, body); };
  co_return sign_in_result(co_await pool_->run(std::move(exchange)));
}

asio::awaitable<CredResult<ServiceHealth>> RemoteSource::health() const {
  co_return health_result(co_await pool_->run([this] { return client_.get(health_path); }));
}

}  // namespace tarnwick::creds
