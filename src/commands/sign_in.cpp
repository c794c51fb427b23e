// Sign-in commands: bootstrap, gate_login, gate_sign_out, check_service.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/relay_control.hpp"
#include "app/session_control.hpp"
#include "chrome/locator.hpp"
#include "commands/args.hpp"
#include "commands/handlers.hpp"
#include "logging/log.hpp"

namespace tarnwick::commands {
namespace {

// Log target for warnings from these commands.
constexpr std::string_view commands_target = "tarnwick::commands";

// The answer is made under the core lock, so that its parts belong to one moment.
std::string bootstrap_answer(const app::CoreState& core) {
  // Signed-in means credentials are present in the core state.
  const bool signed_in = core.creds.has_value();
  // Detection honours the user's custom Chrome path and runs while the caller holds the core lock.
  const bool chrome_detected = chrome::locate_chrome(core.config.custom_chrome_path).has_value();
  // Doubled braces are literal braces for fmt, and booleans print as true/false; signed out, the
  // result begins {"signedIn":false,"creds":null,…}.
  return fmt::format(R"({{"signedIn":{},"creds":{},"relay":{},"chromeDetected":{}}})", signed_in,
                     signed_in ? creds::to_creds(*core.creds).to_json() : "null",
                     app::relay_status_of(core).to_json(), chrome_detected);
}

// Turns a credential failure into the {"kind","message"} rejection the front end reads.
Outcome reject_gate(creds::CredError error) {
  return Outcome::reject_json(creds::to_gate_error(std::move(error)).to_json());
}

// Copies the remembered login under the core lock so that the lock is free during the sign-in that
// follows.
asio::awaitable<std::optional<creds::LoginRecord>> remembered_login(app::AppState& state) {
  auto core = co_await state.core_lock.lock();
  const auto& remembered = state.core.config.remembered_gate;
  if (!remembered) co_return std::nullopt;
  co_return creds::LoginRecord{remembered->username, remembered->password};
}

// The remembered login's credentials replace whatever a sign-in installed meanwhile.
asio::awaitable<void> sign_in_remembered(app::AppState& state, const creds::LoginRecord& login) {
  // No lock is held while the credential source works.
  auto result = co_await state.cred_source->login(login);
  if (!result) {
    // Only the error's kind word is logged, never the login; bootstrap then answers as signed out.
    logging::log(logging::Level::Warn, commands_target, {}, "remember-me re-auth failed: {}",
                 creds::to_gate_error(std::move(result).error()).kind);
    co_return;
  }
  auto core = co_await state.core_lock.lock();
  // The core lock is taken only after the network call, to install the new session.
  app::new_session_from_credentials(state.core, std::move(result).value());
}

}  // namespace

// Fast path: when already signed in, it answers under the first lock hold, which is then released
// before any remembered sign-in.
asio::awaitable<Outcome> bootstrap(app::AppState& state, json::View /*args*/) {
  {
    auto core = co_await state.core_lock.lock();
    if (state.core.creds) co_return Outcome::answer(bootstrap_answer(state.core));
  }
  // With no remembered login, this falls through and answers as signed out.
  if (auto login = co_await remembered_login(state)) co_await sign_in_remembered(state, *login);
  auto core = co_await state.core_lock.lock();
  // The lock is taken again so that the answer shows the state after the remembered sign-in.
  co_return Outcome::answer(bootstrap_answer(state.core));
}

asio::awaitable<Outcome> gate_login(app::AppState& state, json::View args) {
  ArgReader in("gate_login", args);
  creds::LoginRecord login{in.get<std::string>("username"), in.get<std::string>("password")};
  const bool remember = in.get<bool>("remember");
  if (!in.ok()) co_return in.rejection();

  // The login is checked before any lock is taken; on failure nothing in the state changes.
  auto result = co_await state.cred_source->login(login);
  if (!result) co_return reject_gate(std::move(result).error());

  auto core = co_await state.core_lock.lock();
  // Installing the new session and updating the remembered login happen in the same lock hold.
  creds::Creds view = app::new_session_from_credentials(state.core, std::move(result).value());
  // Signing in without `remember` also clears any login remembered earlier.
  state.core.config.remembered_gate =
      remember ? std::optional(settings::GateSecret{std::move(login.username), std::move(login.password)})
               : std::nullopt;
  // A failed save is only logged; the sign-in still succeeds in memory.
  if (auto error = app::save_config(state)) {
    logging::log(logging::Level::Warn, commands_target, {}, "failed to persist config: {}", error);
  }
  co_return Outcome::answer(view.to_json());
}

asio::awaitable<Outcome> gate_sign_out(app::AppState& state, json::View /*args*/) {
  // Holding relay_switch for the whole sign-out serializes it with other holders of that lock.
  auto one_at_a_time = co_await state.relay_switch.lock();
  std::optional<relay::RelayHandle> running;
  {
    auto core = co_await state.core_lock.lock();
    state.core.creds.reset();
    state.core.session.reset();
    state.core.config.remembered_gate.reset();
    (void)app::save_config(state);
    // The relay handle is taken out of the core state, leaving nullopt, while still under the core
    // lock.
    running = std::exchange(state.core.relay, std::nullopt);
  }
  // The relay is stopped after the core lock is released, so stopping never blocks other core
  // users.
  if (running) co_await relay::stop(std::move(*running));
  co_return Outcome::null();
}

asio::awaitable<Outcome> check_service(app::AppState& state, json::View /*args*/) {
  // Queries the service with no lock held and rejects with a gate error on failure.
  auto result = co_await state.cred_source->health();
  if (!result) co_return reject_gate(std::move(result).error());
  co_return Outcome::answer(result->to_json());
}

}  // namespace tarnwick::commands
