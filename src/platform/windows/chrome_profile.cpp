#include "platform/chrome_profile.hpp"

namespace tarnwick::platform {

// Windows refuses to rename a folder that a running Chrome holds open, so the rename probe alone
// tells; nothing more is to be learnt here.
bool chrome_holds_profile(const std::filesystem::path& /*profile_dir*/) { return false; }

}  // namespace tarnwick::platform
