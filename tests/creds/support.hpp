#pragma once
// Test support: scratch directories, a test certificate authority made with the openssl program,
// the fake broker as a child process, and a way to run one coroutine to its end.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

namespace tarnwick::creds::test {

/// A fresh directory, removed with its content at the end.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();
  /// The directory.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Writes `text` to `file`, replacing it.
void write_text(const std::filesystem::path& file, std::string_view text);
/// The whole content of `file`.
std::string read_text(const std::filesystem::path& file);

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
  ScratchDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;  // the broker ends when this closes, even if the test process dies
  unsigned short port_ = 0;
};

/// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

/// The value of header `name` (lower case) of a logged request, or empty when it was not sent.
std::string header_of(const nlohmann::json& request, const std::string& name);

/// Runs `task` on a fresh io_context until it completes, and gives its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tarnwick::creds::test
