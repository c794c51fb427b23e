#pragma once
// The page shows a rejection of the updater or the process component straight after its own
// words ("v0.2.0 is ready. "), so each rejection is written there as a sentence of its own.

#include <string>
#include <string_view>

namespace tarnwick::shell::updater::detail {

/// `text` with its first letter in upper case and a full stop at the end, unless it already ends
/// a sentence; whatever a system error embedded in it says is kept as it is.
std::string as_sentence(std::string_view text);

}  // namespace tarnwick::shell::updater::detail
