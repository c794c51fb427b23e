// The update manifest comes from a server: any body must be read or refused with a reason, and
// a release read from it must be usable, its version and package taken from where the manifest
// puts them (this platform's entry of `platforms`, else the top level).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/updater/detail/release.hpp"

namespace {

using tarnwick::shell::updater::detail::compare_versions;
using tarnwick::shell::updater::detail::parse_release;
using tarnwick::shell::updater::detail::parse_version;
using tarnwick::shell::updater::detail::platform_key;
using tarnwick::shell::updater::detail::Release;
using tarnwick::shell::updater::detail::ReleaseFailure;

void require(bool condition) {
  if (!condition) std::abort();
}

void check(std::string_view body, std::string_view platform) {
  const auto read = parse_release(body, platform);
  if (const auto* failure = std::get_if<ReleaseFailure>(&read)) {
    require(!failure->text.empty());
    return;
  }
  const Release& release = std::get<Release>(read);
  require(!release.url.empty() && !release.signature.empty());
  const auto again = parse_version(release.version.text);
  require(again && compare_versions(*again, release.version) == 0 && again->text == release.version.text);

  const auto manifest = nlohmann::json::parse(body);
  const std::string version = manifest.at("version").get<std::string>();
  require(version == release.version.text || version == "v" + release.version.text);
  const auto platforms = manifest.find("platforms");
  const auto& package = platforms != manifest.end() && platforms->is_object()
                            ? platforms->at(std::string(platform))
                            : manifest;
  require(package.at("url") == release.url && package.at("signature") == release.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(body, platform_key);
  // Another platform's entry is looked up the same way.
  check(body, "windows-x86_64");
  return 0;
}
