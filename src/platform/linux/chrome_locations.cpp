#include "platform/chrome_locations.hpp"

namespace tarnwick::platform {

// Google Chrome's packages first, as on other systems only Google Chrome is looked for; then
// Chromium as Debian, Ubuntu and snap install it.
std::vector<std::filesystem::path> chrome_locations() {
  return {
      "/usr/bin/google-chrome-stable",
      "/usr/bin/google-chrome",
      "/opt/google/chrome/google-chrome",
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/snap/bin/chromium",
  };
}

}  // namespace tarnwick::platform
