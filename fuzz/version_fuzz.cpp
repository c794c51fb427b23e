// Semantic versions come from the update manifest: arbitrary text must parse or be refused, and
// the order of whatever parses must be an order. The input is split at its first two line ends
// into three version texts, whose comparisons must be reflexive, antisymmetric and transitive.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/updater/detail/version.hpp"

namespace {

using tarnwick::shell::updater::detail::compare_versions;
using tarnwick::shell::updater::detail::parse_version;
using tarnwick::shell::updater::detail::Version;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same_precedence(const Version& a, const Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre_release == b.pre_release;
}

// What a parsed version must keep: its text parses to the same version, build metadata
// changes nothing, and it equals itself.
void check_one(const Version& version) {
  const auto again = parse_version(version.text);
  require(again && same_precedence(*again, version) && again->text == version.text);
  const std::string_view text = version.text;
  const auto without_build = parse_version(text.substr(0, text.find('+')));
  require(without_build && compare_versions(*without_build, version) == 0);
  const auto other_build = parse_version(std::string(text.substr(0, text.find('+'))) + "+fuzz.7");
  require(other_build && compare_versions(*other_build, version) == 0);
  require(compare_versions(version, version) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Version> versions;
  for (int i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? input.find('\n') : std::string_view::npos;
    if (auto version = parse_version(input.substr(0, end))) versions.push_back(std::move(*version));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  for (const Version& version : versions) check_one(version);
  for (const Version& a : versions) {
    for (const Version& b : versions) {
      const auto ab = compare_versions(a, b);
      require(ab == (0 <=> compare_versions(b, a)));
      // Equal in precedence is equal in every part that decides it.
      require((ab == 0) == same_precedence(a, b));
      for (const Version& c : versions) {
        const auto bc = compare_versions(b, c);
        const auto ac = compare_versions(a, c);
        if (ab <= 0 && bc <= 0) require(ac <= 0);
        if ((ab < 0 && bc <= 0) || (ab <= 0 && bc < 0)) require(ac < 0);
      }
    }
  }
  return 0;
}
