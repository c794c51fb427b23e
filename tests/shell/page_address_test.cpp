#include "shell/page_address.hpp"

#include <array>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::shell {
namespace {

struct OriginCase {
  const char* url;
  const char* origin;
};

void PrintTo(const OriginCase& c, std::ostream* out) { *out << c.url; }

class Origins : public testing::TestWithParam<OriginCase> {};

TEST_P(Origins, AreTheSchemeAndAuthorityInLowerCase) {
  EXPECT_EQ(origin_of(GetParam().url), GetParam().origin) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, Origins,
    testing::Values(OriginCase{"tarnwick://localhost/index.html", "tarnwick://localhost"},
                    OriginCase{"TARNWICK://LocalHost/Index.html", "tarnwick://localhost"},
                    OriginCase{"http://127.0.0.1:1420/?x#y", "http://127.0.0.1:1420"},
                    OriginCase{"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
                    OriginCase{"https://example.test?q", "https://example.test"},
                    OriginCase{"https://example.test#f", "https://example.test"},
                    // Only A-Z fold: the bytes of "İ" (U+0130) and "K" (U+212A) stay as they are.
                    OriginCase{"http://\xC4\xB0.test/", "http://\xC4\xB0.test"},
                    OriginCase{"http://\xE2\x84\xAA.TEST/", "http://\xE2\x84\xAA.test"},
                    OriginCase{"about:blank", ""}, OriginCase{"://localhost/", ""}, OriginCase{"", ""},
                    OriginCase{"/index.html", ""}));

// Stand-ins for the embedded table: only the paths are looked at.
constexpr std::array assets = {
    Asset{"/index.html", "text/html", {}},
    Asset{"/assets/index-1a2b.js", "text/javascript", {}},
    Asset{"/a b.css", "text/css", {}},
};

struct LookupCase {
  const char* uri;
  // The path of the asset found, or null for none.
  const char* path;
};

void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.uri; }

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FindsThePathOfOurOwnOriginAlone) {
  const Asset* found = asset_for(assets, GetParam().uri);
  if (GetParam().path == nullptr) {
    EXPECT_EQ(found, nullptr) << GetParam().uri << " found " << found->path;
  } else {
    ASSERT_NE(found, nullptr) << GetParam().uri;
    EXPECT_EQ(found->path, GetParam().path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uris, AssetLookup,
    testing::Values(LookupCase{"tarnwick://localhost/index.html", "/index.html"},
                    LookupCase{"tarnwick://localhost/assets/index-1a2b.js", "/assets/index-1a2b.js"},
                    LookupCase{"tarnwick://localhost/index.html?v=1", "/index.html"},
                    LookupCase{"tarnwick://localhost/index.html#top", "/index.html"},
                    LookupCase{"tarnwick://localhost/a b.css", "/a b.css"},
                    LookupCase{"TARNWICK://LOCALHOST/index.html", "/index.html"},
                    // The path is compared as written: its case, escapes and dots count.
                    LookupCase{"tarnwick://localhost/INDEX.html", nullptr},
                    LookupCase{"tarnwick://localhost/a%20b.css", nullptr},
                    LookupCase{"tarnwick://localhost/./index.html", nullptr},
                    LookupCase{"tarnwick://localhost//index.html", nullptr},
                    LookupCase{"tarnwick://localhost/index.html/", nullptr},
                    LookupCase{"tarnwick://localhost", nullptr}, LookupCase{"tarnwick://localhost/", nullptr},
                    LookupCase{"tarnwick://localhost?/index.html", nullptr},
                    LookupCase{"tarnwick://localhost#/index.html", nullptr},
                    // Any other origin: another host, a port, user information, another scheme.
                    LookupCase{"tarnwick://otherhost/index.html", nullptr},
                    LookupCase{"tarnwick://localhost:80/index.html", nullptr},
                    LookupCase{"tarnwick://user@localhost/index.html", nullptr},
                    LookupCase{"tarnwick://localhost.evil/index.html", nullptr},
                    LookupCase{"https://localhost/index.html", nullptr},
                    LookupCase{"xtarnwick://localhost/index.html", nullptr},
                    LookupCase{"/index.html", nullptr}, LookupCase{"", nullptr}));

}  // namespace
}  // namespace tarnwick::shell
