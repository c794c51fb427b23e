#pragma once
// The shell's updater component: asks the update endpoints for a newer release, downloads its
// package beside the program, checks the package's minisign signature against the key the
// program was built with, and only then puts it in place of the program's executable.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/components.hpp"
#include "shell/manifest.hpp"

namespace tarnwick::shell::updater {

/// How long fetching the update manifest from one endpoint may take. A package download has no
/// overall limit; it is given up only when it stalls.
inline constexpr std::chrono::milliseconds check_time_limit{std::chrono::seconds(30)};
/// The largest package a download takes, on disk beside the program.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{1024} * 1024 * 1024;
/// How long a check or a download may move less than a byte a second before it is given up.
inline constexpr std::chrono::seconds stall_limit{60};

/// What the component works with; fixed for its life.
struct UpdaterSettings {
  /// The update manifest's addresses (https), tried in order until one answers usably.
  std::vector<std::string> endpoints;
  /// The base64 text of the minisign public-key file; empty: every check is refused.
  std::string pubkey;
  /// The running program's version, which only a newer release replaces.
  std::string current_version;
  /// The PEM root certificates the servers' certificates must chain to.
  std::string root_certificates;
  /// The file an update replaces; its directory holds the download until then.
  std::filesystem::path executable;
  /// How long fetching the manifest from one endpoint may take.
  std::chrono::milliseconds time_limit = check_time_limit;
  /// The largest package a download takes.
  std::uint64_t package_limit = max_package_bytes;
  /// How long a transfer may stall.
  std::chrono::seconds stall_time = stall_limit;
};

/// The program's own settings: the manifest's endpoints, key and version, the compiled-in root
/// certificates and the running executable.
UpdaterSettings updater_settings(const Manifest& manifest);

/// "plugin:updater|check" ({}), "plugin:updater|download" ({onEvent, rid}),
/// "plugin:updater|install" ({rid}) and "plugin:updater|download_and_install" ({onEvent, rid}).
/// The work runs on the component's own threads; every call is answered from there. Only the
/// release the last check found can be downloaded, one download at a time, and only its last
/// verified download is kept: a check asked while another runs gets that one's answer, and a
/// few such waiting checks at most. The handlers share one updater, which ends with the last of
/// them: it then cancels the transfers in flight, waits for them, and removes the download that
/// was never installed.
ComponentCommands updater_commands(UpdaterSettings settings);

}  // namespace tarnwick::shell::updater
