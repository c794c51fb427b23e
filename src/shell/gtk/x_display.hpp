#pragma once
// Why an X display cannot be opened. GDK only says that it could not; to tell the user why, the
// shell connects once more as a client does and reports what that connection met.

#include <string>

namespace tarnwick::gtk_shell {

/// What a client connecting to the X display `name` meets now: the socket's error, the server's
/// refusal with its reason, a set-up that the server closed or left unanswered, or a screen the
/// server does not have. A display that takes the connection is said to have taken it, since
/// then only the connection before this one failed.
std::string x_display_failure(const std::string& name);

}  // namespace tarnwick::gtk_shell
