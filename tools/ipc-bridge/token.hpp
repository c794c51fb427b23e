#pragma once
// The bridge's access token: whoever can read what the bridge printed at start may call
// commands; a web page elsewhere, or another user's process, cannot guess it.

#include <string>
#include <string_view>

namespace tarnwick::ipc_bridge {

/// 32 bytes from the system's random source, as 64 lower-case hex digits.
std::string new_token();

/// True when `offered` equals `token`, compared in time independent of where they differ.
bool token_matches(std::string_view token, std::string_view offered);

}  // namespace tarnwick::ipc_bridge
