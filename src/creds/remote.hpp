#pragma once
// The client of the credential broker: one configured HTTPS client shared by every request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "creds/creds.hpp"

namespace tarnwick::creds {

/// Each broker request, from connecting to the last byte of the answer, must finish within this.
inline constexpr std::chrono::milliseconds broker_time_limit{std::chrono::seconds(15)};

/// What the client is built from; fixed for its life.
struct BrokerSettings {
  /// "https://host" (a port may follow for test brokers); the request paths are appended.
  std::string origin;
  /// The PEM root certificates the broker's certificate must chain to; nothing else is trusted.
  std::string root_certificates;
  std::chrono::milliseconds time_limit = broker_time_limit;
};

/// The program's own settings: the origin and root bundle compiled in, the 15-second limit.
BrokerSettings default_broker_settings();

/// What one request came to. Only a 200 answer's body is read; any other answer ends at its head.
struct BrokerReply {
  /// None when the request could not be sent or no answer's head arrived.
  std::optional<long> status;
  /// The whole body of a 200 answer.
  std::string body;
  /// The client's description when a 200 answer's body could not be read to its end.
  std::optional<std::string> failure;
};

/// Blocking HTTPS requests to the broker; safe to use from several threads at once.
class BrokerClient {
 public:
  /// Never fails: when the TLS or HTTP layer cannot be set up, each request reports no answer.
  explicit BrokerClient(BrokerSettings settings);
  /// Moves the client; the moved-from one may only be destroyed.
  BrokerClient(BrokerClient&&) noexcept;
  /// Same as the move constructor.
  BrokerClient& operator=(BrokerClient&&) noexcept;
  /// Releases the shared caches; no request may be running.
  ~BrokerClient();

  /// POSTs `json_body` as application/json to origin + `path`.
  [[nodiscard]] BrokerReply post_json(std::string_view path, std::string_view json_body) const;
  /// GETs origin + `path`.
  [[nodiscard]] BrokerReply get(std::string_view path) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

/// The compact sign-in body {"password":…,"username":…}, in that order.
std::string login_request_body(const LoginRecord& login);
/// The outcome of a sign-in reply.
CredResult<CredsResponse> sign_in_result(BrokerReply reply);
/// The outcome of a health reply.
CredResult<ServiceHealth> health_result(BrokerReply reply);

/// The credential source that asks the broker; requests run on the blocking pool.
class RemoteSource final : public CredSource {
 public:
  /// `pool` must outlive the source.
  RemoteSource(BrokerClient client, runtime::BlockingPool& pool);

  /// POST /api/creds with the login.
  asio::awaitable<CredResult<CredsResponse>> login(const LoginRecord& login) const override;
  /// GET /api/health.
  asio::awaitable<CredResult<ServiceHealth>> health() const override;

 private:
  BrokerClient client_;
  runtime::BlockingPool* pool_;
};

}  // namespace tarnwick::creds
