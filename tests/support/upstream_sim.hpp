#pragma once
// The residential proxy simulator (tools/upstream-sim) as a child process of the test.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::test {

/// upstream-sim on 127.0.0.1 on a port the system picks; ended with SIGTERM at the end.
class UpstreamSim {
 public:
  /// Starts it with `args` and waits until it announces its port.
  explicit UpstreamSim(const std::vector<std::string>& args = {});

  /// The port it announced.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// "http://user:password@127.0.0.1:port", for curl's -x (pw is the simulator's own default).
  [[nodiscard]] std::string proxy_url(std::string_view user, std::string_view password = "pw") const;
  /// Everything it wrote to standard error so far (its request lines under --verbose).
  [[nodiscard]] std::string error_text() const { return process_.error_text(); }
  /// Ends it now; its exit status (-1 for a death by signal).
  int stop() { return process_.terminate(); }

 private:
  TempDir dir_;
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::test
