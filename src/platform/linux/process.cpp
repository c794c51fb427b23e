#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::platform {
namespace {

// The first descriptor after the standard streams; everything from here on stays with us.
constexpr int first_private_fd = 3;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
};

// Our sockets and files (the relay's listening socket among them) must not live on in the child:
// a child holding the listening socket would keep the relay's port taken after we quit.
int keep_only_standard_streams(SpawnActions& actions) {
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), first_private_fd);
}

// A session of its own keeps the terminal's signals to our process group away from the child;
// a clean signal state keeps our ignored or blocked signals from being handed down.
int detach_attributes(SpawnAttributes& attr) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int err = ::posix_spawnattr_setsigmask(attr.get(), &none)) return err;
  if (int err = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return err;
  return ::posix_spawnattr_setflags(attr.get(),
                                    POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// posix_spawn takes writable strings; `strings` owns them for the call.
std::vector<char*> argument_vector(std::vector<std::string>& strings) {
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The child stays ours until it ends, so something must collect its exit status or it lingers
// as a zombie; a small thread waits for it so the caller never has to.
void reap_when_done(pid_t pid) {
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // Without a thread to spare, the exit status is collected if the child has already ended.
    ::waitpid(pid, nullptr, WNOHANG);
  }
}

}  // namespace

std::error_code start_detached(const std::filesystem::path& program, std::span<const std::string> args) {
  SpawnActions actions;
  SpawnAttributes attr;
  if (int err = keep_only_standard_streams(actions)) return {err, std::generic_category()};
  if (int err = detach_attributes(attr)) return {err, std::generic_category()};

  std::vector<std::string> strings{program.string()};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv = argument_vector(strings);
  pid_t pid = 0;
  if (int err = ::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ)) {
    return {err, std::generic_category()};
  }
  reap_when_done(pid);
  return {};
}

// The programs started later (Chrome, a restart's successor) inherit the raised limit: posix_spawn
// cannot give a child limits of its own, lowering ours around each start would refuse our own
// connections meanwhile, and lowering the child's after the start races its own start-up.
void raise_open_file_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The set is asked for at the kernel's own size: a fixed `cpu_set_t` holds 1,024 processors, and
// a machine with more answers EINVAL to it. Should the set not be had at all, every processor of
// the machine is taken to be usable.
std::size_t usable_processors() noexcept {
  for (std::size_t processors = CPU_SETSIZE; processors <= std::size_t{1} << 20; processors *= 2) {
    cpu_set_t* set = CPU_ALLOC(processors);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const int got = ::sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0 && count > 0) return static_cast<std::size_t>(count);
    if (got == 0 || error != EINVAL) break;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace tarnwick::platform
