#include "shell/gtk/builtins/builtins.hpp"
namespace tarnwick::gtk_shell::builtins {
void add_tray_commands(Table&) {}
}  // namespace tarnwick::gtk_shell::builtins
