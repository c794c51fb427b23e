#pragma once
// What the program says about itself to the shell and to the page it shows.

#include <string_view>

namespace tarnwick::shell {

/// The page's content security policy: scripts, styles, images and connections only from the
/// page's own origin, images also from data: addresses, inline style attributes allowed.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

}  // namespace tarnwick::shell
