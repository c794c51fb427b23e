/*
 * Reads an update manifest in JSON into a Release for one platform. Each helper reports an
 * unusable manifest by throwing Unusable with its message, and parse_release alone catches it and
 * turns it into a ReleaseFailure, so any check can end the reading at once. The version must parse
 * with parse_version, and notes and pub_date are optional texts. url and signature come from
 * platforms[platform] when the manifest has a platforms object, and from the top level otherwise.
 */
#include "shell/updater/detail/release.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::shell::updater::detail {
namespace {

constexpr std::string_view not_json_text = "the update manifest is not valid JSON";
constexpr std::string_view not_an_object_text = "the update manifest is not a JSON object";
constexpr std::string_view no_version_text = "the update manifest has no version";
constexpr std::string_view bad_version_text =
    "the update manifest's version \"{}\" is not a semantic version";
constexpr std::string_view not_a_text_text = "the update manifest's {} is not a text";
constexpr std::string_view no_platform_text = "the update manifest names no package for {}";
constexpr std::string_view missing_text = "the update manifest has no {} for {}";

using Json = nlohmann::json;

// Ends the reading of one manifest; caught in parse_release.
struct Unusable {
  std::string text;
};

// A member that is absent or null is none; any other value than a text makes the manifest unusable.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw Unusable{fmt::format(not_a_text_text, key)};
  return found->get<std::string>();
}

std::string package_text(const Json& package, const char* key, std::string_view platform) {
  auto text = optional_text(package, key);
  // An empty text counts as missing, the same as an absent or null member; a non-text value has
  // already thrown in optional_text.
  if (!text || text->empty()) throw Unusable{fmt::format(missing_text, key, platform)};
  return std::move(*text);
}

// The object that holds this platform's url and signature.
const Json& package_of(const Json& manifest, std::string_view platform) {
  const auto platforms = manifest.find("platforms");
  // With no platforms object, for example {"version": "1.2.0", "url": ..., "signature": ...}, the
  // package fields are read from the manifest itself.
  if (platforms == manifest.end() || !platforms->is_object()) return manifest;
  const auto entry = platforms->find(std::string(platform));
  // Once a platforms object exists, a platform missing from it, or given as a non-object, is an
  // error rather than a fall-back to the top level.
  if (entry == platforms->end() || !entry->is_object())
    throw Unusable{fmt::format(no_platform_text, platform)};
  return *entry;
}

Release read_release(std::string_view body, std::string_view platform) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing, so only Unusable
  // leaves this function.
  const Json manifest = Json::parse(body, nullptr, false);
  if (manifest.is_discarded()) throw Unusable{std::string(not_json_text)};
  if (!manifest.is_object()) throw Unusable{std::string(not_an_object_text)};
  const auto version_text = optional_text(manifest, "version");
  if (!version_text) throw Unusable{std::string(no_version_text)};
  auto version = parse_version(*version_text);
  if (!version) throw Unusable{fmt::format(bad_version_text, *version_text)};
  const Json& package = package_of(manifest, platform);
  // Braced initialisation evaluates left to right, so a bad notes member is reported before a bad
  // pub_date, url or signature.
  return {std::move(*version), optional_text(manifest, "notes"), optional_text(manifest, "pub_date"),
          package_text(package, "url", platform), package_text(package, "signature", platform)};
}

}  // namespace

std::variant<Release, ReleaseFailure> parse_release(std::string_view body, std::string_view platform) {
  try {
    return read_release(body, platform);
  } catch (Unusable& unusable) {
    return ReleaseFailure{std::move(unusable.text)};
  }
}

}  // namespace tarnwick::shell::updater::detail
