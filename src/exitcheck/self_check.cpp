/*
 * Asks the upstream for the exit address of two fixed probe session identifiers, one lookup after
 * the other, and logs whether the two differ. start_self_check spawns run_self_check as a named
 * task. run_self_check awaits both lookups and then hands both results to report, which picks the
 * log line. A failed lookup is only logged as a skipped check.
 */
#include "exitcheck/self_check.hpp"

#include <optional>
#include <string>
#include <utility>

#include "logging/log.hpp"

namespace tarnwick::exitcheck {
namespace {

// The self-check reports as part of the command layer, which starts it.
constexpr std::string_view log_target = "tarnwick::commands";
constexpr std::string_view task_name = "session self-check";

// If either lookup is empty, the check is reported as skipped at Info. Equal addresses give a
// warning, and distinct ones are confirmed at Info.
void report(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  using logging::Level;
  if (!first || !second) {
    logging::log(Level::Info, log_target, {},
                 "session self-check skipped (upstream didn't return two IPs; likely a transient hiccup).");
  } else if (*first == *second) {
    logging::log(
        Level::Warn, log_target, {},
        "session self-check: two different session ids returned the SAME exit IP ({}). The upstream "
        "may not be honoring the session slot — if New Identity has no effect, this is why. Username "
        "format left unchanged.",
        *first);
  } else {
    logging::log(Level::Info, log_target, {},
                 "session self-check OK: distinct session ids gave distinct exit IPs ({} vs {}).", *first,
                 *second);
  }
}

}  // namespace

asio::awaitable<void> run_self_check(runtime::BlockingPool& pool, creds::CredsResponse creds,
                                     GeoService service) {
  // Both calls take creds and service by copy, so neither may be moved from before the second
  // lookup has been started.
  const auto first =
      co_await exit_ip_through_upstream(pool, creds, std::string(first_probe_session), service);
  const auto second =
      co_await exit_ip_through_upstream(pool, creds, std::string(second_probe_session), service);
  report(first, second);
}

runtime::JoinHandle start_self_check(const runtime::Executor& executor, runtime::BlockingPool& pool,
                                     creds::CredsResponse creds, GeoService service) {
  return runtime::spawn(executor, run_self_check(pool, std::move(creds), std::move(service)),
                        std::string(task_name));
}

}  // namespace tarnwick::exitcheck
