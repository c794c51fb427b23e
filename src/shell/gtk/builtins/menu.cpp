#include "shell/gtk/builtins/builtins.hpp"
namespace tarnwick::gtk_shell::builtins {
void add_menu_commands(Table&) {}
}  // namespace tarnwick::gtk_shell::builtins
