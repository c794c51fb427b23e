/*
 * Tests the image-format helpers on small byte images that the test assembles by hand and then
 * checks against what each helper reports. GIF cases are joined from a screen, colour tables,
 * descriptors, pixel data and extensions, and they are compared with gif_start's size, whole flag
 * and first frame's width and height. PNG cases are built from chunks with zeroed checks and
 * compared with png_chunks' whole flag and its (offset, length) parts. JPEG cases check the
 * offsets that jpeg_scans reports. The rest cover ico_entries' count, format_of's sniffing of
 * first bytes and loader_name's names.
 */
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

// Appends the parts in the order given, so every expected size below is a plain sum of piece
// sizes; an empty list gives an empty vector.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Takes only the characters of the view with no terminator, so "GIF89a" gives six bytes and the
// screen built from it is 6 + 7 = 13 bytes, the 13 in the GIF sizes below.
Bytes text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The signature and the logical screen of 1 × 1 pixels; `flags` tells of a global colour table.
Bytes screen(std::uint8_t flags) { return join({text("GIF89a"), {1, 0, 1, 0, flags, 0, 0}}); }

// An image descriptor at the canvas's corner; `flags` tells of a local colour table.
Bytes descriptor(std::uint16_t width, std::uint16_t height, std::uint8_t flags) {
  // Ten bytes: the 0x2c separator, left and top at zero, then width and height low byte first;
  // width 0x1234 becomes 0x34, 0x12. These ten bytes are the 10 in the expected sizes.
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
// Introducer 0x21, label 0xf9, one sub-block of four bytes and the empty sub-block after it, 8
// bytes in all.
const Bytes control = {0x21, 0xf9, 4, 0x04, 10, 0, 0, 0};
// Two sub-blocks of three bytes each, then the empty one, 11 bytes in all, so the walk must follow
// the sub-block lengths rather than stop after the first block.
const Bytes comment = join({{0x21, 0xfe, 3}, text("one"), {3}, text("two"), {0}});

// `start` holds the expected result; only size, whole, frame_width and frame_height are compared,
// and a case written as {13} leaves the other members at their defaults.
struct GifCase {
  const char* what;
  Bytes bytes;
  GifStart start;
};

// googletest prints a parameter through this overload, so a failing case shows its label and not
// its bytes.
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

// 13 screen + 12 table + 10 descriptor + 5 pixel bytes = 40, with no trailer, so a case that
// appends the trailer expects size 40 and does not count the trailer.
const Bytes plain = join({screen(0x81), four_colours, descriptor(1, 1, 0), one_pixel});

// In the extensions case, the first image ends the walk and the second 2 × 2 frame is not reached.
// Flags 0x87 call for a global table of 3 × 2^8 = 768 bytes, more than the 40 given, and size 53
// is the whole input. When the input is cut inside the descriptor, size stays at the 13-byte
// screen. A trailer before any image also stops at 13.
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

// A PNG chunk of `type` holding `data`; its check is not read before the decoder.
Bytes png_chunk(std::string_view type, const Bytes& data) {
  // A length of four bytes, most significant byte first, then the type, the data and four zero
  // check bytes, so a chunk is 12 + data bytes long: IHDR with 13 bytes is 25, IDAT with 5 is 17,
  // IEND is 12.
  const auto size = static_cast<std::uint32_t>(data.size());
  return join({{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)},
               text(type),
               data,
               {0, 0, 0, 0}});
}

// The eight-byte PNG signature; case offsets count from its first byte.
const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
const Bytes header = png_chunk("IHDR", Bytes(13, 1));
const Bytes pixels = png_chunk("IDAT", Bytes(5, 2));
const Bytes end = png_chunk("IEND", {});
// 12 + 3 + 3000 = 3015 bytes; it appears in offsets only as note.size().
const Bytes note = png_chunk("zTXt", join({text("key"), Bytes(3000, 0)}));

// parts lists (offset, length) pairs of the file ranges kept; an expected {} means not whole and
// no parts.
struct PngCase {
  const char* what;
  Bytes bytes;
  PngChunks chunks;
};

void PrintTo(const PngCase& c, std::ostream* out) { *out << c.what; }

class PngWalk : public testing::TestWithParam<PngCase> {};

TEST_P(PngWalk, KeepsTheChunksOfThePixelsOfAWholeFile) {
  const auto& c = GetParam();
  const PngChunks chunks = png_chunks(c.bytes);
  EXPECT_EQ(chunks.whole, c.chunks.whole);
  EXPECT_EQ(chunks.parts, c.chunks.parts);
}

// The signature's 8 bytes plus the 25-byte IHDR chunk, which the "another chunk first" case
// requires to come first.
constexpr std::size_t after_header = 8 + 25;

// First case: 33 + 18 (PLTE) + 13 (tRNS) + 2 × 17 (IDAT) + 12 (IEND) as one range from 0. Second
// case: note (3015) and iCCP (52) are skipped before the IDAT at 33 + 3015 + 52, and tEXt (13) and
// fdAT (21) are skipped before IEND. ZZZZ has an uppercase first letter, which marks it as
// critical under PNG's naming rule, so it stays inside the range. 0x80000000 is above PNG's
// largest chunk length.
INSTANTIATE_TEST_SUITE_P(
    Pngs, PngWalk,
    testing::Values(
        PngCase{"the chunks of the pixels, as one part",
                join({signature, header, png_chunk("PLTE", Bytes(6, 3)), png_chunk("tRNS", {4}), pixels,
                      pixels, end}),
                {true, {{0, after_header + 18 + 13 + 2 * 17 + 12}}}},
        PngCase{"texts, profiles and frames left out",
                join({signature, header, note, png_chunk("iCCP", Bytes(40, 5)), pixels,
                      png_chunk("tEXt", {6}), png_chunk("fdAT", Bytes(9, 7)), end}),
                {true,
                 {{0, after_header},
                  {after_header + note.size() + 52, 17},
                  {after_header + note.size() + 52 + 17 + 13 + 21, 12}}}},
        PngCase{"a critical chunk of no known kind is the decoder's",
                join({signature, header, png_chunk("ZZZZ", {1}), pixels, end}),
                {true, {{0, after_header + 13 + 17 + 12}}}},
        PngCase{"nothing after the end",
                join({signature, header, pixels, end, note}),
                {true, {{0, after_header + 17 + 12}}}},
        PngCase{"no end", join({signature, header, pixels}), {}},
        PngCase{
            "a chunk longer than the file", join({signature, header, Bytes(end.begin(), end.end() - 1)}), {}},
        PngCase{"a length past the largest",
                join({signature, header, {0x80, 0, 0, 0}, text("IEND"), Bytes(4, 0)}),
                {}},
        PngCase{"another chunk first", join({signature, pixels, header, end}), {}},
        PngCase{"shorter than the signature", Bytes(signature.begin(), signature.end() - 1), {}}));

// The count is read low byte first from bytes 4 and 5: 0x40, 0x9c gives 0x9c40 = 40000. Three is
// reported even though no entry bytes follow, and five bytes, too few for the count, give 0.
TEST(IconDirectory, TellsHowManyImagesItHolds) {
  EXPECT_EQ(ico_entries(Bytes{0, 0, 1, 0, 0x40, 0x9c}), 40000U);
  EXPECT_EQ(ico_entries(Bytes{0, 0, 1, 0, 3, 0, 16, 16}), 3U);
  EXPECT_EQ(ico_entries(Bytes{0, 0, 1, 0, 3}), 0U);
}

// A JPEG segment of `code` holding `data`.
Bytes segment(std::uint8_t code, const Bytes& data) {
  // The stored length counts its own two bytes, so 11 data bytes give 13, and the frame segment is
  // 4 + 11 = 15 bytes.
  const auto size = static_cast<std::uint16_t>(data.size() + 2);
  return join({{0xff, code, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}, data});
}

const Bytes start = {0xff, 0xd8};
const Bytes image_end = {0xff, 0xd9};
// The scan segment is 4 + 8 = 12 bytes followed by 8 data bytes, 20 in all; each scan below adds
// scan.size() to the offsets.
const Bytes frame = segment(0xc2, Bytes(11, 1));
// A scan's header, then its data with a stuffed FF, a restart and the FFs that may pad a marker.
const Bytes scan = join({segment(0xda, Bytes(8, 0)), {1, 0xff, 0, 2, 0xff, 0xd3, 3, 0xff}});

// scans lists, for each scan found, the offset of the 0xff that starts its 0xda segment.
struct JpegCase {
  const char* what;
  Bytes bytes;
  std::vector<std::size_t> scans;
};

void PrintTo(const JpegCase& c, std::ostream* out) { *out << c.what; }

class JpegWalk : public testing::TestWithParam<JpegCase> {};

TEST_P(JpegWalk, FindsWhereEachScanBegins) {
  const auto& c = GetParam();
  EXPECT_EQ(jpeg_scans(c.bytes, 3), c.scans);
}

// 2 for the start marker plus the 15-byte frame, so 17.
const std::size_t first_scan = start.size() + frame.size();

// The comment segment (4 + 4 = 8 bytes) holds 0xff 0xda but is skipped by its length, so the only
// scan is at 17 + 8. In the padded case, two bytes of padding before the frame and two stray bytes
// after it move the first scan by 4, and the ff d0 between the scans adds 2 more. An APP0 length
// of 1, below the two bytes the length field itself takes, yields no offsets at all. The "one past
// the most" case has five scans and expects four offsets.
INSTANTIATE_TEST_SUITE_P(
    Jpegs, JpegWalk,
    testing::Values(JpegCase{"scans past their data",
                             join({start, frame, scan, scan, image_end}),
                             {first_scan, first_scan + scan.size()}},
                    JpegCase{"a comment holding what looks like a scan",
                             join({start, segment(0xfe, {0xff, 0xda, 0, 2}), frame, scan, image_end}),
                             {first_scan + 8}},
                    JpegCase{"markers padded, and bytes between segments",
                             join({start, {0xff, 0xff}, frame, {7, 7}, scan, {0xff, 0xd0}, scan, image_end}),
                             {first_scan + 4, first_scan + 4 + scan.size() + 2}},
                    JpegCase{"nothing counted after the end of the image",
                             join({start, frame, scan, image_end, scan}),
                             {first_scan}},
                    JpegCase{"the bytes end in a scan",
                             join({start, frame, scan, scan}),
                             {first_scan, first_scan + scan.size()}},
                    JpegCase{"one past the most",
                             join({start, frame, scan, scan, scan, scan, scan, image_end}),
                             {first_scan, first_scan + scan.size(), first_scan + 2 * scan.size(),
                              first_scan + 3 * scan.size()}},
                    JpegCase{"a length too short", join({start, {0xff, 0xe0, 0, 1}, scan, image_end}), {}}));

// std::nullopt stands for bytes that format_of does not take as any raster format.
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

// PNG needs its signature exactly, with one line-end byte changed it is rejected. GIF is accepted
// only as 87a or 89a. ICO needs type 1, and the cursor with type 2 is refused. Text such as SVG,
// and empty input, give no format.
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

// Each Format value maps to its lowercase name as a C string, compared by content.
TEST(FormatNames, AreTheLoadersTypeNames) {
  EXPECT_STREQ(loader_name(Format::png), "png");
  EXPECT_STREQ(loader_name(Format::jpeg), "jpeg");
  EXPECT_STREQ(loader_name(Format::gif), "gif");
  EXPECT_STREQ(loader_name(Format::bmp), "bmp");
  EXPECT_STREQ(loader_name(Format::ico), "ico");
}

}  // namespace
}  // namespace tarnwick::image_format
