#include "shell/image_format/image_format.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::image_format {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The signature and the logical screen of 1 × 1 pixels; `flags` tells of a global colour table.
Bytes screen(std::uint8_t flags) { return join({text("GIF89a"), {1, 0, 1, 0, flags, 0, 0}}); }

// An image descriptor at the canvas's corner; `flags` tells of a local colour table.
Bytes descriptor(std::uint16_t width, std::uint16_t height, std::uint8_t flags) {
  return {0x2c,
          0,
          0,
          0,
          0,
          static_cast<std::uint8_t>(width & 0xff),
          static_cast<std::uint8_t>(width >> 8),
          static_cast<std::uint8_t>(height & 0xff),
          static_cast<std::uint8_t>(height >> 8),
          flags};
}

// A table of four colours, as flags 0x81 (global or local) tell of.
const Bytes four_colours(12, 0x7f);
// One pixel's codes (clear, colour 0, end at three bits each) in one sub-block, then the empty one.
const Bytes one_pixel = {2, 2, 0x44, 0x01, 0};
const Bytes control = {0x21, 0xf9, 4, 0x04, 10, 0, 0, 0};
const Bytes comment = join({{0x21, 0xfe, 3}, text("one"), {3}, text("two"), {0}});

struct GifCase {
  const char* what;
  Bytes bytes;
  GifStart start;
};

void PrintTo(const GifCase& c, std::ostream* out) { *out << c.what; }

class GifWalk : public testing::TestWithParam<GifCase> {};

TEST_P(GifWalk, EndsAtTheFirstImageOrWhereTheBytesStop) {
  const auto& c = GetParam();
  const GifStart start = gif_start(c.bytes);
  EXPECT_EQ(start.size, c.start.size);
  EXPECT_EQ(start.whole, c.start.whole);
  EXPECT_EQ(start.frame_width, c.start.frame_width);
  EXPECT_EQ(start.frame_height, c.start.frame_height);
}

const Bytes plain = join({screen(0x81), four_colours, descriptor(1, 1, 0), one_pixel});

INSTANTIATE_TEST_SUITE_P(
    Gifs, GifWalk,
    testing::Values(
        GifCase{"one image", join({plain, {gif_trailer}}), {plain.size(), true, 1, 1}},
        GifCase{"no colour table at all",
                join({screen(0), descriptor(1, 1, 0), one_pixel, {gif_trailer}}),
                {13 + 10 + one_pixel.size(), true, 1, 1}},
        GifCase{"a local colour table",
                join({screen(0), descriptor(1, 1, 0x81), four_colours, one_pixel, {gif_trailer}}),
                {13 + 10 + 12 + one_pixel.size(), true, 1, 1}},
        GifCase{"extensions of several sub-blocks first",
                join({screen(0x81),
                      four_colours,
                      comment,
                      control,
                      descriptor(1, 1, 0),
                      one_pixel,
                      control,
                      descriptor(2, 2, 0),
                      one_pixel,
                      {gif_trailer}}),
                {plain.size() + comment.size() + control.size(), true, 1, 1}},
        GifCase{"the sizes a descriptor tells",
                join({screen(0), descriptor(0x1234, 0x0fed, 0), one_pixel}),
                {13 + 10 + one_pixel.size(), true, 0x1234, 0x0fed}},
        GifCase{
            "the data without its empty block", Bytes(plain.begin(), plain.end() - 1), {plain.size() - 1}},
        GifCase{"cut inside the descriptor", join({screen(0), Bytes{0x2c, 0, 0, 0, 0, 1, 0}}), {13}},
        GifCase{"a colour table longer than the file", join({screen(0x87), Bytes(40, 0)}), {53}},
        GifCase{"the trailer before any image",
                join({screen(0), {gif_trailer}, descriptor(1, 1, 0), one_pixel}),
                {13}},
        GifCase{"shorter than the screen", join({text("GIF89a"), {1, 0}}), {8}}));

struct FormatCase {
  const char* what;
  Bytes bytes;
  std::optional<Format> format;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.what; }

class FormatSniffing : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatSniffing, TellsTheRasterFormatsByTheirFirstBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(format_of(c.bytes), c.format);
}

INSTANTIATE_TEST_SUITE_P(
    Heads, FormatSniffing,
    testing::Values(FormatCase{"PNG", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}, Format::png},
                    FormatCase{"PNG with a line end changed",
                               {0x89, 'P', 'N', 'G', '\n', '\n', 0x1a, '\n'},
                               std::nullopt},
                    FormatCase{"JPEG", {0xff, 0xd8, 0xff, 0xe0}, Format::jpeg},
                    FormatCase{"GIF87a", text("GIF87a"), Format::gif},
                    FormatCase{"GIF89a", text("GIF89a"), Format::gif},
                    FormatCase{"another GIF version", text("GIF88a"), std::nullopt},
                    FormatCase{"BMP", text("BM"), Format::bmp}, FormatCase{"ICO", {0, 0, 1, 0}, Format::ico},
                    FormatCase{"a cursor", {0, 0, 2, 0}, std::nullopt},
                    FormatCase{"SVG", text("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), std::nullopt},
                    FormatCase{"nothing", {}, std::nullopt}));

TEST(FormatNames, AreTheLoadersTypeNames) {
  EXPECT_STREQ(loader_name(Format::png), "png");
  EXPECT_STREQ(loader_name(Format::jpeg), "jpeg");
  EXPECT_STREQ(loader_name(Format::gif), "gif");
  EXPECT_STREQ(loader_name(Format::bmp), "bmp");
  EXPECT_STREQ(loader_name(Format::ico), "ico");
}

}  // namespace
}  // namespace tarnwick::image_format
