// Tarnwick's entry: assembles the desktop shell from the program's pieces, builds it from the
// application manifest and runs its event loop; the process ends with the loop's status.
// Logging starts only in the set-up hook, so the failures before it go to the standard error.

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <pthread.h>
#include <unistd.h>

#ifdef TARNWICK_TEST_BUILD
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "creds/remote.hpp"
#endif

#include "app/setup.hpp"
#include "app/tray.hpp"
#include "commands/dispatcher.hpp"
#include "platform/process.hpp"
#include "platform/standard_streams.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/manifest.hpp"
#include "shell/updater/process.hpp"
#include "shell/updater/updater.hpp"

namespace {

namespace shell = tarnwick::shell;
namespace gtk_shell = tarnwick::gtk_shell;

constexpr std::size_t manifest_stack_bytes = std::size_t{8} * 1024 * 1024;
constexpr int failure_status = 1;

struct ManifestJob {
  std::optional<shell::Manifest> manifest;
};

void* build_manifest_job(void* data) {
  auto& job = *static_cast<ManifestJob*>(data);
  try {
    job.manifest = shell::build_manifest();
  } catch (...) {
    job.manifest.reset();
  }
  return nullptr;
}

// Built on a thread of its own with an 8 MiB stack, joined at once; nothing else runs meanwhile.
// None when the thread cannot be made (said on the standard error) or the building failed.
std::optional<shell::Manifest> build_manifest_on_large_stack() {
  ManifestJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int error = pthread_attr_setstacksize(&attributes, manifest_stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, &build_manifest_job, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  return std::move(job.manifest);
}

#ifdef TARNWICK_TEST_BUILD
// The test build only, never the program: a broker, root certificates and an update key of the
// test's own, named by the environment, and the version the build was given.
struct TestOverrides {
  std::optional<std::string> broker_origin;
  std::optional<std::string> roots;
  std::optional<std::string> updater_pubkey;
};

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<TestOverrides> read_test_overrides() {
  TestOverrides overrides{environment("TARNWICK_TEST_BROKER_ORIGIN"), std::nullopt,
                          environment("TARNWICK_TEST_UPDATER_PUBKEY")};
  if (auto file = environment("TARNWICK_TEST_ROOTS")) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "cannot read the root certificates of TARNWICK_TEST_ROOTS: %s\n", file->c_str());
      return std::nullopt;
    }
    overrides.roots = text.str();
  }
  return overrides;
}

void apply_to_manifest(const TestOverrides& overrides, shell::Manifest& manifest) {
#ifdef TARNWICK_TEST_VERSION
  manifest.version = TARNWICK_TEST_VERSION;
#endif
  if (overrides.broker_origin) manifest.updater.endpoints = {*overrides.broker_origin + "/latest.json"};
  if (overrides.updater_pubkey) manifest.updater.pubkey = *overrides.updater_pubkey;
}

// The set-up hook's credential source asks the test's broker instead; no command has run yet.
void use_test_broker(const TestOverrides& overrides, shell::Shell& target) {
  auto state = target.state<tarnwick::app::AppState>();
  if (!state || !overrides.broker_origin) return;
  namespace creds = tarnwick::creds;
  creds::BrokerSettings settings = creds::default_broker_settings();
  settings.origin = *overrides.broker_origin;
  if (overrides.roots) settings.root_certificates = *overrides.roots;
  state->cred_source =
      std::make_unique<creds::RemoteSource>(creds::BrokerClient(std::move(settings)), *state->blocking);
}
#endif

}  // namespace

int main() {
  // Before anything opens a descriptor.
  tarnwick::platform::open_missing_standard_streams();
  tarnwick::platform::raise_open_file_limit();
#ifdef TARNWICK_TEST_BUILD
  const auto overrides = read_test_overrides();
  if (!overrides) return failure_status;
#endif

  // A restart's successor starts only after the exit work (relay stopped, so its port is free,
  // month count saved, log closed) and once the window has left the screen.
  std::optional<shell::updater::Successor> successor;
  auto builder = gtk_shell::Builder::default_builder();
  // The updater's settings come from the manifest, which exists once the shell is built.
  builder.component([&](shell::Shell&, const shell::Manifest& manifest) {
    auto settings = shell::updater::updater_settings(manifest);
#ifdef TARNWICK_TEST_BUILD
    if (overrides->roots) settings.root_certificates = *overrides->roots;
#endif
    return shell::updater::updater_commands(std::move(settings));
  });
  builder.component([&successor](shell::Shell& target, const shell::Manifest&) {
    return shell::updater::process_commands({[&target](int status) { target.exit(status); },
                                             [&target, &successor](shell::updater::Successor next) {
                                               successor = std::move(next);
                                               target.exit(0);
                                             },
                                             shell::updater::current_executable()});
  });
  builder.invoke_handler(tarnwick::commands::dispatch);
#ifdef TARNWICK_TEST_BUILD
  builder.setup([&](shell::Shell& target) {
    tarnwick::app::setup_app(target);
    use_test_broker(*overrides, target);
  });
  builder.automation(true);
#else
  builder.setup(tarnwick::app::setup_app);
#endif

  auto manifest = build_manifest_on_large_stack();
  if (!manifest) return failure_status;
#ifdef TARNWICK_TEST_BUILD
  apply_to_manifest(*overrides, *manifest);
#endif

  auto built = builder.build(std::move(*manifest));
  if (auto* failure = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "error while building Tarnwick: %s\n", failure->c_str());
    return failure_status;
  }
  auto program = std::get<std::unique_ptr<gtk_shell::GtkShell>>(std::move(built));
  int status = program->run(tarnwick::app::on_run_event);
  // The exit work is done. What the runtime still runs, a sign-in or an exit lookup waiting for
  // its answer, is not waited for: the shell's destruction would join it and hold a quit, with no
  // window, for up to the request's time limit. The files it may still write are replaced whole
  // or not at all, and the log takes no more lines, so ending now cuts nothing in half.
  program->close_for_exit();
  if (successor) {
    if (auto failure = shell::updater::start_successor(*successor)) {
      std::fprintf(stderr, "couldn't start Tarnwick again: %s\n", failure->c_str());
      status = failure_status;
    }
  }
  // Without running destructors or exit handlers under the threads still working; what main
  // itself wrote to the standard streams goes out first.
  std::fflush(nullptr);
  ::_exit(status);
}
