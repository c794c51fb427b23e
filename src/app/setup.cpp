#include "app/setup.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/app_state.hpp"
#include "app/tray.hpp"
#include "platform/paths.hpp"
#include "settings/settings_file.hpp"

namespace tarnwick::app {
namespace {

constexpr std::string_view logs_folder_name = "logs";
constexpr std::string_view app_target = "tarnwick";
// Where the fallback data directory goes when even the temporary directory cannot be told.
constexpr std::string_view last_resort_temp = "/tmp";

// A directory that cannot be created is not reported: whatever needs it later fails there and
// falls back (settings to the defaults, the month count to 0, the log to nowhere).
void create_quietly(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
}

void build_shared_records(AppState& state) {
  const settings::AppConfig& config = state.core.config;
  state.records =
      relay::make_records(state.data_dir, relay::RecordSettings{.session_limit_mb = config.session_limit_mb,
                                                                .month_limit_mb = config.month_limit_mb,
                                                                .lean_mode = config.lean_mode,
                                                                .user_agent = config.user_agent,
                                                                .rewrite_http = config.ua_rewrite_http});
  state.clear_on_exit = std::make_shared<std::atomic<bool>>(config.clear_data_on_exit);
  state.last_port = config.relay_port;
}

// The shell's per-user folder, else the temporary directory joined with "tarnwick".
std::filesystem::path choose_data_dir(shell::Shell& shell) {
  if (auto folder = shell.app_data_dir()) return *folder;
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) temp = last_resort_temp;
  return temp / platform::fallback_folder_name;
}

}  // namespace

void setup_app(shell::Shell& shell) {
  auto state = std::make_shared<AppState>();
  state->data_dir = choose_data_dir(shell);
  create_quietly(state->data_dir);
  state->logs_dir = state->data_dir / logs_folder_name;
  create_quietly(state->logs_dir);

  state->log_guard = logging::init_logging(state->logs_dir);
  logging::log(logging::Level::Info, app_target, {}, "Tarnwick starting; app_data={}",
               state->data_dir.string());

  state->protection = platform::user_data_protection();
  state->core.config = settings::read_settings(state->data_dir, *state->protection);

  state->executor = shell.executor();
  state->workers = [&shell] { return shell.executor(); };
  state->blocking = std::make_unique<runtime::BlockingPool>();
  state->cred_source = creds::choose_cred_source(*state->blocking);

  build_shared_records(*state);
  shell.manage(state);

  if (auto failure = build_tray(shell)) {
    logging::log(logging::Level::Warn, app_target, {}, "failed to build tray: {}", *failure);
  }
}

}  // namespace tarnwick::app
