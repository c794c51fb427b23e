#include "platform/chrome_profile.hpp"

#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::platform {
namespace {

// Chrome keeps this link in its user-data directory while it runs; it points to "host-pid".
constexpr std::string_view singleton_lock_name = "SingletonLock";

struct LockOwner {
  std::string host;
  pid_t pid = 0;
};

std::optional<LockOwner> parse_lock_target(std::string_view target) {
  auto dash = target.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  LockOwner owner{std::string(target.substr(0, dash)), 0};
  auto digits = target.substr(dash + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), owner.pid);
  if (ec != std::errc{} || end != digits.data() + digits.size() || owner.pid <= 0) return std::nullopt;
  return owner;
}

std::string this_host() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A process we may not signal still exists; only "no such process" means it is gone.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// Linux lets a folder in use be renamed, so the lock link is what tells of a running Chrome. A
// lock written on another host cannot be checked from here and is taken to be live, as Chrome
// itself does.
bool chrome_holds_profile(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(profile_dir / singleton_lock_name, ec);
  if (ec) return false;
  auto owner = parse_lock_target(target.native());
  if (!owner) return false;
  if (owner->host != this_host()) return true;
  return process_alive(owner->pid);
}

}  // namespace tarnwick::platform
