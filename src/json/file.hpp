#pragma once
// Whole-file reading and crash-safe replacement of the small files the program keeps.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwick::json {

/// The whole content of `file`, or none when it cannot be opened or read (a directory included).
std::optional<std::string> read_file(const std::filesystem::path& file);

/// Replaces `file` with `text` so that a crash leaves either the old or the new content whole:
/// the text goes to a temporary file in the same directory, is flushed to disk and renamed over
/// `file`. The directory must exist. On failure the temporary file is removed and the old
/// content stays; the error is returned. The temporaries that earlier, interrupted replacements
/// of `file` left are removed first, so a crash leaves at most one behind.
std::error_code write_file_atomically(const std::filesystem::path& file, std::string_view text);

/// Removes the temporaries that interrupted replacements of `file` left in its directory (a
/// crash between creating one and renaming it); the readers of such files call it at start.
/// Failures are ignored: a leftover that stays is removed by a later call.
void remove_leftover_temporaries(const std::filesystem::path& file);

}  // namespace tarnwick::json
