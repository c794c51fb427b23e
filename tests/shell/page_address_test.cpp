#include "shell/page_address.hpp"

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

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
  // The origin and the pattern; or, for an address that is refused, null and how the reason
  // begins.
  const char* origin;
  const char* pattern;
  const char* reason = nullptr;
};

constexpr PageOriginCase refused(const char* url, const char* reason) {
  return {url, nullptr, nullptr, reason};
}

constexpr const char* not_absolute = "is not an absolute address with a host";
constexpr const char* user_information = "carries user information";
constexpr const char* written_otherwise = "has the host ";

void PrintTo(const PageOriginCase& c, std::ostream* out) { *out << c.url; }

class PageOrigins : public testing::TestWithParam<PageOriginCase> {};

// The origin must be the one the view writes for its own addresses of the page, and the pattern
// one that the view matches them with; anything else leaves the page without its interface, or
// the window blank when the view's first navigation is refused as another origin's.
TEST_P(PageOrigins, AreWrittenAsTheViewWritesItsAddresses) {
  const PageOriginCase& c = GetParam();
  const auto read = page_origin_of(c.url);
  if (c.origin == nullptr) {
    ASSERT_FALSE(read) << c.url << " gave " << read->origin << " and " << read->pattern;
    EXPECT_TRUE(read.error().starts_with(c.reason)) << c.url << " " << read.error();
  } else {
    ASSERT_TRUE(read) << c.url << " " << read.error();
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
        PageOriginCase{"http://Dev-Box_1.Test:5173/", "http://dev-box_1.test:5173",
                       "http://dev-box_1.test/*"},
        // A last label the view does not read as a number leaves the host a name.
        PageOriginCase{"http://1abc:1420/", "http://1abc:1420", "http://1abc/*"},
        PageOriginCase{"http://dev.0xg/", "http://dev.0xg", "http://dev.0xg/*"},
        // A name outside ASCII, as both GLib and the view write it, in punycode.
        PageOriginCase{"http://\xC3\xA9.test:1420/", "http://xn--9ca.test:1420", "http://xn--9ca.test/*"},
        // A default port is left out, as the view leaves it out; only the scheme's own.
        PageOriginCase{"http://localhost:80/", "http://localhost", "http://localhost/*"},
        PageOriginCase{"https://localhost:443/", "https://localhost", "https://localhost/*"},
        PageOriginCase{"http://localhost:443/", "http://localhost:443", "http://localhost/*"},
        PageOriginCase{"https://localhost:80/", "https://localhost:80", "https://localhost/*"},
        // An IPv6 host keeps its brackets, in its shortest form, in the origin and the pattern: the
        // longest run of zeros left out, the first of two as long.
        PageOriginCase{"http://[::1]:1420/", "http://[::1]:1420", "http://[::1]/*"},
        PageOriginCase{"http://[0:0:0:0:0:0:0:1]:1420/", "http://[::1]:1420", "http://[::1]/*"},
        PageOriginCase{"http://[::1]:80/", "http://[::1]", "http://[::1]/*"},
        PageOriginCase{"http://[FE80::A:0:0:1]/", "http://[fe80::a:0:0:1]", "http://[fe80::a:0:0:1]/*"},
        PageOriginCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]", "http://[1:0:0:2::3]/*"},
        PageOriginCase{"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]", "http://[1::2:0:0:3:4]/*"},
        // Refused: user information, no host, not an address.
        refused("http://user@localhost:1420/", user_information),
        refused("http://user:secret@localhost/", user_information),
        refused("http://@localhost/", user_information), refused("http://[::1/", not_absolute),
        refused("http://:1420/", not_absolute), refused("http://local:host/", not_absolute),
        refused("localhost:1420", not_absolute), refused("about:blank", not_absolute),
        refused("/index.html", not_absolute), refused("", not_absolute),
        // Refused: a host the view writes otherwise, or refuses. Any other writing of an IPv4
        // address, which the view writes in four decimal numbers, and a last label it reads as a
        // number without an IPv4 address to make.
        refused("http://127.1:1420/", written_otherwise),
        refused("http://2130706433:1420/", written_otherwise), refused("http://0x7f.1/", written_otherwise),
        refused("http://0X7F.0.0.1/", written_otherwise), refused("http://0177.0.0.1/", written_otherwise),
        refused("http://127.000.0.1/", written_otherwise), refused("http://127.0.0.01/", written_otherwise),
        refused("http://0x/", written_otherwise), refused("http://256.0.0.1/", written_otherwise),
        refused("http://1.2.3.4.5/", written_otherwise), refused("http://dev.123/", written_otherwise),
        refused("http://dev.0x1F/", written_otherwise),
        // A dot at the end, which the view drops from an IPv4 address; on a name, and an empty
        // label, which the view keeps, no development server's name has them.
        refused("http://127.0.0.1.:1420/", written_otherwise),
        refused("http://localhost.:1420/", written_otherwise),
        refused("http://LOCALHOST./", written_otherwise), refused("http://..localhost/", written_otherwise),
        refused("http://.localhost/", written_otherwise),
        // A name of other characters, which the view keeps but no development server's name has;
        // an IPv6 address with an IPv4 address inside (the view writes it in hex) or a zone.
        refused("http://dev!box.test/", written_otherwise),
        refused("http://[::ffff:127.0.0.1]:1420/", written_otherwise),
        refused("http://[fe80::1%25eth0]/", written_otherwise)));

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
