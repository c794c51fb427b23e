#include "shell/updater/detail/minisign.hpp"

#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"

namespace tarnwick::shell::updater::detail {
namespace {

using test::from_base64;
using test::SigningKey;
using test::to_base64;

constexpr std::string_view package_bytes = "#!/bin/sh\necho 'the new program'\n";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines, std::string_view line_end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + std::string(line_end);
  return text;
}

// The signature file with `change` applied to its lines, as base64 text again.
std::string edited(const std::string& signature,
                   const std::function<void(std::vector<std::string>&)>& change) {
  auto lines = lines_of(from_base64(signature));
  change(lines);
  return to_base64(joined(lines));
}

// Two keys and the package signed with the first one both ways, made once for the suite.
struct Signed {
  Signed() {
    creds::test::write_file(dir.path() / "package", package_bytes);
    prehashed = key.sign(dir.path() / "package");
    legacy = key.sign(dir.path() / "package", true);
    by_other_key = other_key.sign(dir.path() / "package");
    creds::test::write_file(dir.path() / "empty", "");
    empty_prehashed = key.sign(dir.path() / "empty");
  }
  test::TempDir dir;
  SigningKey key;
  SigningKey other_key;
  std::string prehashed;
  std::string legacy;
  std::string by_other_key;
  std::string empty_prehashed;
};

const Signed& fixture() {
  static const Signed made;
  return made;
}

// The prehashed signature with one byte of its algorithm ("ED") changed.
std::string with_algorithm_byte(std::size_t index, char value) {
  return edited(fixture().prehashed, [index, value](auto& lines) {
    auto bytes = from_base64(lines[1]);
    bytes[index] = value;
    lines[1] = to_base64(bytes);
  });
}

PublicKey trusted() { return *parse_public_key(fixture().key.pubkey()); }

constexpr std::string_view unreadable = "the update's signature can't be read";
constexpr std::string_view other_key = "the update is signed with another key than this program trusts";
constexpr std::string_view bad_signature = "the update's signature does not verify";
constexpr std::string_view bad_comment = "the update's trusted comment does not verify";

struct Case {
  const char* name;
  std::function<std::string()> signature;
  std::string_view data;
  std::optional<std::string_view> failure;
};

class Signature : public testing::TestWithParam<Case> {};

TEST_P(Signature, Verifies) {
  const auto& c = GetParam();
  const auto failure = verify_signature(bytes_of(c.data), c.signature(), trusted());
  if (c.failure) {
    EXPECT_EQ(failure, std::string(*c.failure));
  } else {
    EXPECT_EQ(failure, std::nullopt);
  }
}

// One signature byte changed, the text still base64 of the same length.
std::string with_a_changed_character(std::string line) {
  line[10] = line[10] == 'A' ? 'B' : 'A';
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Signature,
    testing::Values(
        Case{"GoodPrehashed", [] { return fixture().prehashed; }, package_bytes, std::nullopt},
        Case{"GoodLegacy", [] { return fixture().legacy; }, package_bytes, std::nullopt},
        Case{"GoodOfAnEmptyFile", [] { return fixture().empty_prehashed; }, "", std::nullopt},
        Case{"GoodWithCarriageReturns",
             [] { return to_base64(joined(lines_of(from_base64(fixture().prehashed)), "\r\n")); },
             package_bytes, std::nullopt},
        Case{"GoodWithBlanksAroundTheText", [] { return "  " + fixture().prehashed + "\n"; }, package_bytes,
             std::nullopt},
        Case{"OtherKeyId", [] { return fixture().by_other_key; }, package_bytes, other_key},
        Case{"TamperedFilePrehashed", [] { return fixture().prehashed; },
             "#!/bin/sh\necho 'the evil program'\n", bad_signature},
        Case{"TamperedFileLegacy", [] { return fixture().legacy; }, "#!/bin/sh\necho 'the new program' \n",
             bad_signature},
        Case{"TruncatedFile", [] { return fixture().prehashed; }, package_bytes.substr(1), bad_signature},
        Case{"PrehashedMarkedLegacy", [] { return with_algorithm_byte(1, 'd'); }, package_bytes,
             bad_signature},
        Case{"TamperedTrustedComment",
             [] {
               return edited(fixture().prehashed,
                             [](auto& lines) { lines[2] = "trusted comment: timestamp:9"; });
             },
             package_bytes, bad_comment},
        Case{"TamperedGlobalSignature",
             [] {
               return edited(fixture().legacy,
                             [](auto& lines) { lines[3] = with_a_changed_character(lines[3]); });
             },
             package_bytes, bad_comment},
        Case{"UntrustedCommentIsNotSigned",
             [] {
               return edited(fixture().prehashed,
                             [](auto& lines) { lines[0] = "untrusted comment: anything"; });
             },
             package_bytes, std::nullopt},
        Case{"GarbageText", [] { return std::string("not base64 at all!"); }, package_bytes, unreadable},
        Case{"Empty", [] { return std::string(); }, package_bytes, unreadable},
        Case{"BareSignatureLine", [] { return lines_of(from_base64(fixture().prehashed))[1]; }, package_bytes,
             unreadable},
        Case{"NoTrustedComment",
             [] { return edited(fixture().prehashed, [](auto& lines) { lines.resize(2); }); }, package_bytes,
             unreadable},
        Case{"UnknownAlgorithm", [] { return with_algorithm_byte(0, 'X'); }, package_bytes, unreadable},
        Case{"ShortSignatureLine",
             [] {
               return edited(fixture().prehashed, [](auto& lines) { lines[1] = lines[1].substr(0, 40); });
             },
             package_bytes, unreadable},
        Case{"ShortGlobalSignature",
             [] { return edited(fixture().prehashed, [](auto& lines) { lines[3] = to_base64("short"); }); },
             package_bytes, unreadable}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Signature, SameKeyIdWithAnotherKeyDoesNotVerify) {
  PublicKey impostor = *parse_public_key(fixture().other_key.pubkey());
  impostor.key_id = trusted().key_id;
  EXPECT_EQ(verify_signature(bytes_of(package_bytes), fixture().prehashed, impostor),
            std::string(bad_signature));
}

// A source of the package that records how it was asked for it: in pieces of `piece` bytes, or whole.
struct RecordingSource {
  std::size_t piece = 5;
  std::optional<std::string> failure;
  int piecewise_reads = 0;
  int whole_reads = 0;
  [[nodiscard]] DataSource pieces() {
    return [this](const auto& take) {
      ++piecewise_reads;
      for (std::size_t at = 0; at < package_bytes.size(); at += piece)
        take(bytes_of(package_bytes.substr(at, piece)));
      return failure;
    };
  }
  [[nodiscard]] DataSource whole() {
    return [this](const auto& take) {
      ++whole_reads;
      take(bytes_of(package_bytes));
      return failure;
    };
  }
};

TEST(Signature, APrehashedOneReadsTheDataInPiecesAndALegacyOneWhole) {
  for (const bool legacy : {false, true}) {
    RecordingSource source;
    const auto& file = legacy ? fixture().legacy : fixture().prehashed;
    EXPECT_EQ(verify_signature(source.pieces(), source.whole(), file, trusted()), std::nullopt) << legacy;
    EXPECT_EQ(source.piecewise_reads, legacy ? 0 : 1);
    EXPECT_EQ(source.whole_reads, legacy ? 1 : 0);

    // Pieces of another size hash the same; a source that fails to read is answered as it says.
    RecordingSource failing{1, "the file ended early"};
    EXPECT_EQ(verify_signature(failing.pieces(), failing.whole(), file, trusted()), "the file ended early");
  }
  // A piece left out is a different package.
  RecordingSource gapped;
  const DataSource skipping = [&](const auto& take) {
    return gapped.pieces()([&, n = 0](std::span<const std::uint8_t> piece) mutable {
      if (n++ != 1) take(piece);
    });
  };
  EXPECT_EQ(verify_signature(skipping, gapped.whole(), fixture().prehashed, trusted()),
            std::string(bad_signature));
}

TEST(PublicKeyFile, IsReadFromItsBase64Text) {
  const auto key = parse_public_key(fixture().key.pubkey());
  ASSERT_TRUE(key);
  const auto key_line = from_base64(lines_of(from_base64(fixture().key.pubkey()))[1]);
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), key_line.substr(2, 8));
  EXPECT_EQ(std::string(key->key.begin(), key->key.end()), key_line.substr(10));
  EXPECT_EQ(fixture().key.pubkey().size(), 152U);
}

TEST(PublicKeyFile, AnythingElseIsNoKey) {
  const auto lines = lines_of(from_base64(fixture().key.pubkey()));
  const std::vector<std::string> not_keys{
      "",
      "garbage",
      lines[1],                                                // the key line alone
      to_base64(lines[0] + "\n"),                              // no key line
      to_base64(lines[0] + "\n" + lines[1].substr(4) + "\n"),  // a cut key line
      to_base64("comment\n" + lines[1] + "\n"),                // not an untrusted comment
      fixture().prehashed,                                     // a signature file
  };
  for (const auto& text : not_keys) EXPECT_FALSE(parse_public_key(text)) << text;
}

}  // namespace
}  // namespace tarnwick::shell::updater::detail
