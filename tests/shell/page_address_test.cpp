#include "shell/page_address.hpp"

#include <array>
#include <optional>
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

struct PageOriginCase {
  const char* url;
  // The origin and the pattern, or null for an address that is refused.
  const char* origin;
  const char* pattern;
};

void PrintTo(const PageOriginCase& c, std::ostream* out) { *out << c.url; }

class PageOrigins : public testing::TestWithParam<PageOriginCase> {};

// The origin must be the one the view writes for its own addresses of the page, and the pattern
// one that the view matches them with; anything else leaves the page without its interface.
TEST_P(PageOrigins, AreWrittenAsTheViewWritesItsAddresses) {
  const PageOriginCase& c = GetParam();
  const std::optional<PageOrigin> read = page_origin_of(c.url);
  if (c.origin == nullptr) {
    EXPECT_FALSE(read) << c.url << " gave " << read->origin << " and " << read->pattern;
  } else {
    ASSERT_TRUE(read) << c.url;
    EXPECT_EQ(read->origin, c.origin) << c.url;
    EXPECT_EQ(read->pattern, c.pattern) << c.url;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PageOrigins,
    testing::Values(
        PageOriginCase{"tarnwick://localhost/index.html", "tarnwick://localhost", "tarnwick://localhost/*"},
        PageOriginCase{"http://127.0.0.1:1420/", "http://127.0.0.1:1420", "http://127.0.0.1/*"},
        PageOriginCase{"http://localhost:1420", "http://localhost:1420", "http://localhost/*"},
        PageOriginCase{"HTTP://LocalHost:1420/Index.html?x#y", "http://localhost:1420", "http://localhost/*"},
        PageOriginCase{"http://loc%61lhost:1420/", "http://localhost:1420", "http://localhost/*"},
        // A default port is left out, as the view leaves it out; only the scheme's own.
        PageOriginCase{"http://localhost:80/", "http://localhost", "http://localhost/*"},
        PageOriginCase{"https://localhost:443/", "https://localhost", "https://localhost/*"},
        PageOriginCase{"http://localhost:443/", "http://localhost:443", "http://localhost/*"},
        PageOriginCase{"https://localhost:80/", "https://localhost:80", "https://localhost/*"},
        // An IPv6 host keeps its brackets, in its shortest form, in the origin and the pattern.
        PageOriginCase{"http://[::1]:1420/", "http://[::1]:1420", "http://[::1]/*"},
        PageOriginCase{"http://[0:0:0:0:0:0:0:1]:1420/", "http://[::1]:1420", "http://[::1]/*"},
        PageOriginCase{"http://[::1]:80/", "http://[::1]", "http://[::1]/*"},
        PageOriginCase{"http://[FE80::A:0:0:1]/", "http://[fe80::a:0:0:1]", "http://[fe80::a:0:0:1]/*"},
        // Refused: user information, an IPv4 address inside an IPv6 one, no host, not an address.
        PageOriginCase{"http://user@localhost:1420/", nullptr, nullptr},
        PageOriginCase{"http://user:secret@localhost/", nullptr, nullptr},
        PageOriginCase{"http://@localhost/", nullptr, nullptr},
        PageOriginCase{"http://[::ffff:127.0.0.1]:1420/", nullptr, nullptr},
        PageOriginCase{"http://[::1/", nullptr, nullptr}, PageOriginCase{"http://:1420/", nullptr, nullptr},
        PageOriginCase{"http://local:host/", nullptr, nullptr},
        PageOriginCase{"localhost:1420", nullptr, nullptr}, PageOriginCase{"about:blank", nullptr, nullptr},
        PageOriginCase{"/index.html", nullptr, nullptr}, PageOriginCase{"", nullptr, nullptr}));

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
