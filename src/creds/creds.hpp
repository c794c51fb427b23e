#pragma once
// The credential source behind sign-in and the service check.

#include <memory>

#include <asio/awaitable.hpp>

#include "creds/records.hpp"

namespace tarnwick::runtime {
class BlockingPool;
}

namespace tarnwick::creds {

/// Sign-in and service check; implementations hold no mutable state, so any number of calls
/// may run at once, and callers hold no lock while they wait.
class CredSource {
 public:
  /// Sources are owned once, by the application state; never copied.
  CredSource() = default;
  CredSource(const CredSource&) = delete;
  CredSource& operator=(const CredSource&) = delete;
  /// Destroyed only when no operation of the source is running.
  virtual ~CredSource() = default;

  /// Signs in with `login`, which must stay alive until the operation completes.
  virtual asio::awaitable<CredResult<CredsResponse>> login(const LoginRecord& login) const = 0;
  /// Reports whether the service is up and configured.
  virtual asio::awaitable<CredResult<ServiceHealth>> health() const = 0;
};

/// The source for this process: the developer file when TARNWICK_CRED_SOURCE is exactly
/// "embedded", else the broker client, whose requests run on `pool`, which must outlive it.
std::unique_ptr<CredSource> choose_cred_source(runtime::BlockingPool& pool);

}  // namespace tarnwick::creds
