#pragma once
// Closing a window as a window manager does, apart from the tests: Xlib's macros (None, Status…)
// clash with GoogleTest's names.

namespace tarnwick::gtk_shell::test {

/// Sends the X window `window` the WM_DELETE_WINDOW message that a close button sends; false
/// when the display cannot be opened.
bool ask_to_close(unsigned long window);

}  // namespace tarnwick::gtk_shell::test
