/*
 * Runs curl through a shell with every proxy variable of the environment removed, and collects all
 * it prints, with errors merged in through 2>&1, together with its exit status.
 */
#include "relay/support/curl.hpp"

#include <array>

#include <stdio.h>
#include <sys/wait.h>

namespace tarnwick::relay::test {

CurlResult curl(const std::string& arguments) {
  CurlResult result;
  // Proxy variables of the environment must not send the test's requests anywhere else.
  const std::string command =
      "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u all_proxy "
      "curl --silent --show-error --max-time 60 " +
      arguments + " 2>&1";
  // popen runs the command through the shell, so the caller's arguments are split and quoted as
  // shell words.
  FILE* pipe = ::popen(command.c_str(), "r");
  // If the shell cannot be started, the result keeps status -1 and empty output.
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  // fread returns 0 at end of output or on error, which ends the loop, and each chunk of up to
  // 4096 bytes is appended as it arrives.
  while (const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    result.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A normal exit yields curl's own code, so an exit with code 7 gives status 7, while death by a
  // signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tarnwick::relay::test
