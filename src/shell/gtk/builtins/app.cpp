// The app group: the application's identity from the manifest, the shell's own version, and
// listeners of application events (this shell emits none, so they only wait).

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

void version(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, impl.manifest.version); }
void name(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, impl.manifest.product_name); }
void identifier(GtkShell::Impl& impl, shell::ComponentCall& call) { resolve(call, impl.manifest.identifier); }

// The program runs as built, not from an installer's bundle.
void bundle_type(GtkShell::Impl&, shell::ComponentCall& call) { resolve(call, nullptr); }

void shell_version(GtkShell::Impl&, shell::ComponentCall& call) {
  resolve(call, fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(),
                            gtk_get_minor_version(), gtk_get_micro_version(), webkit_get_major_version(),
                            webkit_get_minor_version(), webkit_get_micro_version()));
}

// The shell shows the one window of the manifest and makes no other.
void supports_multiple_windows(GtkShell::Impl&, shell::ComponentCall& call) { resolve(call, false); }

void register_listener(GtkShell::Impl& impl, shell::ComponentCall& call) {
  Listener listener{0, text_arg(call, "event", max_line_length), {}, channel_id_arg(call, "handler")};
  resolve(call, add_listener(impl, impl.builtin_state.app_listeners, std::move(listener)));
}

void remove_listener(GtkShell::Impl& impl, shell::ComponentCall& call) {
  drop_listener(impl.builtin_state.app_listeners, arg<std::string>(call, "event"),
                arg<std::uint32_t>(call, "id"));
  resolve(call, nullptr);
}

}  // namespace

void add_app_commands(Table& table) {
  add_group(table, "app",
            {
                {"version", version},
                {"name", name},
                {"shell_version", shell_version},
                {"identifier", identifier},
                {"bundle_type", bundle_type},
                {"supports_multiple_windows", supports_multiple_windows},
                {"register_listener", register_listener},
                {"remove_listener", remove_listener},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
