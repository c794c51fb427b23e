#pragma once
// Test support: a test certificate authority made with the openssl program and the fake broker
// as a child process.

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::creds::test {

using tarnwick::test::read_file;
using tarnwick::test::run_task;
using tarnwick::test::ScopedEnv;
using tarnwick::test::TempDir;
using tarnwick::test::write_file;

/// Certificates made once per test run: a test authority and a server certificate it signed
/// for 127.0.0.1, a second authority that signed nothing here, and a certificate of the test
/// authority for another host name.
struct TestPki {
  std::filesystem::path ca;
  std::filesystem::path other_ca;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;
  std::filesystem::path wrong_host_key;
};
/// The run's certificates; made on first use.
const TestPki& test_pki();

/// A fake broker process on 127.0.0.1 with the given extra flags; stopped at destruction.
class FakeBroker {
 public:
  explicit FakeBroker(const std::vector<std::string>& flags);
  /// Same, serving `cert` and `key` instead of the server certificate for 127.0.0.1.
  FakeBroker(const std::vector<std::string>& flags, const std::filesystem::path& cert,
             const std::filesystem::path& key);
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;
  ~FakeBroker();

  /// "https://127.0.0.1:<port>".
  [[nodiscard]] std::string origin() const;
  /// The requests received so far, one JSON object each: method, path, headers, body.
  [[nodiscard]] std::vector<nlohmann::json> requests() const;

 private:
  TempDir dir_;
  tarnwick::test::ChildProcess process_;  // its standard input held open: it ends with the test process
  unsigned short port_ = 0;
};

/// The value of header `name` (lower case) of a logged request, or empty when it was not sent.
std::string header_of(const nlohmann::json& request, const std::string& name);

}  // namespace tarnwick::creds::test
