/*
 * Checks parse_release against update manifests given as JSON text, always asking for the
 * linux-x86_64 package. Readable manifests go through release_of, and unreadable ones through a
 * parameterised suite that compares each failure text exactly. The cases show that a leading "v"
 * is dropped from the version, that a platforms entry is taken over the top-level url and
 * signature, and that null notes and dates read as absent. They also give each kind of missing or
 * mistyped field its own reason.
 */
#include "shell/updater/detail/release.hpp"

#include <gtest/gtest.h>

namespace tarnwick::shell::updater::detail {
namespace {

// The platform key every parse here asks for. The first test ties it to platform_key, so a build
// for another key stops there instead of failing in each case below.
constexpr std::string_view here = "linux-x86_64";

// Uses ADD_FAILURE rather than an ASSERT because a function that returns a value cannot use fatal
// assertions. The test then goes on with a default Release, and its field checks report every
// field that differs.
Release release_of(std::string_view body) {
  auto parsed = parse_release(body, here);
  if (auto* failure = std::get_if<ReleaseFailure>(&parsed)) {
    ADD_FAILURE() << failure->text;
    return {};
  }
  // Moving the variant lets std::get hand the Release out of it rather than copying it.
  return std::get<Release>(std::move(parsed));
}

TEST(UpdateManifest, ThisBuildsKeyIsTheLinuxOne) { EXPECT_EQ(platform_key, here); }

TEST(UpdateManifest, TakesThePackageOfThisPlatformFromPlatforms) {
  // The windows-x86_64 entry comes first and is passed over, because only the entry named by here
  // is read.
  const auto release = release_of(R"({"version":"v0.2.0","notes":"Fixes.","pub_date":"2026-12-01T10:00:00Z",
      "platforms":{"windows-x86_64":{"url":"https://x/win.zip","signature":"d2lu"},
                   "linux-x86_64":{"url":"https://x/linux","signature":"bGludXg="}}})");
  EXPECT_EQ(release.version.text, "0.2.0");
  EXPECT_EQ(release.notes, "Fixes.");
  EXPECT_EQ(release.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release.url, "https://x/linux");
  EXPECT_EQ(release.signature, "bGludXg=");
}

// With no platforms member, the url and signature come from the top level, and absent notes and
// pub_date become nullopt.
TEST(UpdateManifest, TakesThePackageFromTheTopLevelWithoutPlatforms) {
  const auto release = release_of(R"({"version":"0.2.0","url":"https://x/p","signature":"c2ln"})");
  EXPECT_EQ(release.url, "https://x/p");
  EXPECT_EQ(release.signature, "c2ln");
  EXPECT_EQ(release.notes, std::nullopt);
  EXPECT_EQ(release.pub_date, std::nullopt);
}

// The top-level package is ignored once platforms has an entry for this key.
TEST(UpdateManifest, PlatformsWinOverTheTopLevel) {
  const auto release = release_of(R"({"version":"0.2.0","url":"https://x/top","signature":"dG9w",
      "platforms":{"linux-x86_64":{"url":"https://x/linux","signature":"bGludXg="}}})");
  EXPECT_EQ(release.url, "https://x/linux");
}

// An explicit JSON null is treated the same as a missing member.
TEST(UpdateManifest, NullNotesAndDateAreNone) {
  const auto release = release_of(
      R"({"version":"0.2.0","notes":null,"pub_date":null,"url":"https://x/p","signature":"c2ln"})");
  EXPECT_EQ(release.notes, std::nullopt);
  EXPECT_EQ(release.pub_date, std::nullopt);
}

// One unreadable manifest body, with the exact failure text parse_release must answer for it.
struct Unusable {
  const char* body;
  const char* text;
};

class UnusableManifest : public testing::TestWithParam<Unusable> {};

// Each case gets a fresh parse; streaming the body into the assertion names the case that broke.
TEST_P(UnusableManifest, FailsWithItsReason) {
  const auto parsed = parse_release(GetParam().body, here);
  // This is an ASSERT, so std::get below runs only when the variant really holds a ReleaseFailure.
  ASSERT_TRUE(std::holds_alternative<ReleaseFailure>(parsed)) << GetParam().body;
  EXPECT_EQ(std::get<ReleaseFailure>(parsed).text, GetParam().text);
}

// An empty url reads the same as a missing one. A platforms map without this key is refused even
// when the top level has a package, so platforms, once present, is the only place looked. An entry
// that is a plain string rather than an object counts as no package. The version reason quotes the
// offending text.
INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableManifest,
    testing::Values(Unusable{"", "the update manifest is not valid JSON"},
                    Unusable{R"({"version":"0.2.0",)", "the update manifest is not valid JSON"},
                    Unusable{"<html>Not here</html>", "the update manifest is not valid JSON"},
                    Unusable{R"(["0.2.0"])", "the update manifest is not a JSON object"},
                    Unusable{R"({"url":"https://x/p","signature":"c2ln"})",
                             "the update manifest has no version"},
                    Unusable{R"({"version":2,"url":"https://x/p","signature":"c2ln"})",
                             "the update manifest's version is not a text"},
                    Unusable{R"({"version":"2.0","url":"https://x/p","signature":"c2ln"})",
                             "the update manifest's version \"2.0\" is not a semantic version"},
                    Unusable{R"({"version":"0.2.0","notes":["a"],"url":"https://x/p","signature":"c2ln"})",
                             "the update manifest's notes is not a text"},
                    Unusable{R"({"version":"0.2.0","signature":"c2ln"})",
                             "the update manifest has no url for linux-x86_64"},
                    Unusable{R"({"version":"0.2.0","url":"","signature":"c2ln"})",
                             "the update manifest has no url for linux-x86_64"},
                    Unusable{R"({"version":"0.2.0","url":"https://x/p"})",
                             "the update manifest has no signature for linux-x86_64"},
                    Unusable{R"({"version":"0.2.0","url":"https://x/p","signature":7})",
                             "the update manifest's signature is not a text"},
                    Unusable{R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
                             "the update manifest has no signature for linux-x86_64"},
                    Unusable{R"({"version":"0.2.0","url":"https://x/top","signature":"dG9w",
                     "platforms":{"windows-x86_64":{"url":"https://x/w","signature":"dw=="}}})",
                             "the update manifest names no package for linux-x86_64"},
                    Unusable{R"({"version":"0.2.0","platforms":{"linux-x86_64":"https://x/p"}})",
                             "the update manifest names no package for linux-x86_64"}));

}  // namespace
}  // namespace tarnwick::shell::updater::detail
