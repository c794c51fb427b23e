/*
 * Builds rejection outcomes, quoting the text as one JSON string.
 */
#include "commands/outcome.hpp"

#include "json/write.hpp"

namespace tarnwick::commands {

Outcome Outcome::reject(std::string_view text) { return {false, json::quote_string(text)}; }

}  // namespace tarnwick::commands
