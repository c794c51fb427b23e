#pragma once
// The text of one log line.

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace tarnwick::logging {

/// The level word right-aligned in five characters, e.g. " INFO".
std::string_view level_label(Level level) noexcept;

/// One whole line, ended by a line feed: UTC time, level, target, message, then name=value fields.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

}  // namespace tarnwick::logging
