#pragma once
// The curl program as the relay's client.

#include <string>

namespace tarnwick::relay::test {

/// What curl printed (its errors included) and its exit status.
struct CurlResult {
  int status = -1;
  std::string out;
};

/// Runs curl quietly with a generous time limit; `arguments` follow the fixed options as shell words.
CurlResult curl(const std::string& arguments);

}  // namespace tarnwick::relay::test
