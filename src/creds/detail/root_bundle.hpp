#pragma once
// The public root certificates compiled into the program (generated at build time).

#include <string_view>

namespace tarnwick::creds::detail {

/// The PEM bundle the broker's certificate is verified against.
std::string_view built_in_root_bundle() noexcept;

}  // namespace tarnwick::creds::detail
