// Tarnwick's entry: assembles the desktop shell from the program's pieces, builds it from the
// application manifest and runs its event loop; the process ends with the loop's status.
// Logging starts only in the set-up hook, so the failures before it go to the standard error.

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <pthread.h>

#include "app/setup.hpp"
#include "app/tray.hpp"
#include "commands/dispatcher.hpp"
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

}  // namespace

int main() {
  auto builder = gtk_shell::Builder::default_builder();
  // The updater's settings come from the manifest, which exists once the shell is built.
  builder.component([](shell::Shell&, const shell::Manifest& manifest) {
    return shell::updater::updater_commands(shell::updater::updater_settings(manifest));
  });
  builder.component([](shell::Shell& target, const shell::Manifest&) {
    return shell::updater::process_commands(
        {[&target](int status) { target.exit(status); }, shell::updater::current_executable()});
  });
  builder.invoke_handler(tarnwick::commands::dispatch);
  builder.setup(tarnwick::app::setup_app);

  auto manifest = build_manifest_on_large_stack();
  if (!manifest) return failure_status;

  auto built = builder.build(std::move(*manifest));
  if (auto* failure = std::get_if<std::string>(&built)) {
    std::fprintf(stderr, "error while building Tarnwick: %s\n", failure->c_str());
    return failure_status;
  }
  return std::get<std::unique_ptr<gtk_shell::GtkShell>>(built)->run(tarnwick::app::on_run_event);
}
