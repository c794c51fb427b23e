#pragma once
// The dispositions of signals that the process was started with.

#include <csignal>

namespace tarnwick::platform {

/// Whether signal `number` is ignored. Asked before anything of ours handles it, this tells
/// whether whoever started the process asked for it to be ignored (`nohup` for SIGHUP, a
/// non-interactive shell's background job for SIGINT): such a signal is theirs to leave ignored,
/// never ours to catch.
inline bool signal_ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

}  // namespace tarnwick::platform
