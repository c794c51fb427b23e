#pragma once
// The embedded front end, served to the web view through the program's own address scheme.

#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.hpp"

namespace tarnwick::gtk_shell {

/// Registers the scheme on `context`, secure and open to CORS like https, serving the
/// manifest's assets under its content security policy.
void register_asset_scheme(GtkShell::Impl& impl, WebKitWebContext* context);

}  // namespace tarnwick::gtk_shell
