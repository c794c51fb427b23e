#pragma once
// The front end's built files: which file a URL path names, and what it is served as.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::ipc_bridge {

/// The regular file inside `root` (an absolute path without symbolic links) that the URL path
/// `url_path` names once percent-decoded; a directory stands for its index.html. None when the
/// path is malformed, names nothing, or leads outside `root` (by "..", a symbolic link or an
/// absolute part), so nothing outside the directory is ever served.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view url_path);

/// The Content-Type a file is served with, chosen by its extension.
std::string_view content_type_of(const std::filesystem::path& file);

}  // namespace tarnwick::ipc_bridge
