// The icons: the window icon's pixels as the manifest carries them, and the bundle icons as
// files a desktop reads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "json/scratch.hpp"
#include "shell/manifest.hpp"
#include "support.hpp"

namespace {

using tarnwick::manifest_test::read_file;
using tarnwick::manifest_test::run;
using tarnwick::test::TempDir;

// The shipped icon directory, named by the build as ICONS_DIR. MakeIcons compares its fresh output
// against these files.
const std::filesystem::path icons_dir = ICONS_DIR;

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

constexpr Rgba amber{0xff, 0xc7, 0x2c, 0xff};
constexpr Rgba transparent{0, 0, 0, 0};

using Point = std::pair<std::size_t, std::size_t>;

// Pixels are row-major, four bytes each. For side 32, pixel (1, 2) starts at (2 * 32 + 1) * 4 =
// 260.
Rgba pixel(std::span<const std::uint8_t> rgba, std::size_t side, std::size_t x, std::size_t y) {
  const std::size_t at = (y * side + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// Big-endian, as PNG stores chunk lengths, image sizes and CRCs.
std::uint32_t u32_be(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Little-endian over size bytes, as ICO stores its fields. The loop starts at the highest byte, so
// bytes 01 00 give 1.
std::uint32_t u_le(std::string_view bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// rgba holds width * height * 4 bytes, with the filter bytes of each row already removed.
struct Png {
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads an 8-bit RGBA PNG whose rows are unfiltered, checking every chunk's CRC; none for
// anything else.
std::optional<Png> read_png(std::string_view file) {
  constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
  if (!file.starts_with(signature)) return std::nullopt;
  Png png;
  std::string idat;
  bool ended = false;
  for (std::size_t at = signature.size(); at < file.size() && !ended;) {
    // Every chunk needs 12 bytes besides its data: length, type and CRC.
    if (file.size() - at < 12) return std::nullopt;
    const std::size_t length = u32_be(file, at);
    // Subtracting from the remaining size, rather than adding to at, keeps a huge length from
    // overflowing the check.
    if (file.size() - at - 12 < length) return std::nullopt;
    const std::string_view type = file.substr(at + 4, 4);
    const std::string_view data = file.substr(at + 8, length);
    // The CRC covers the type and the data, but not the length field.
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4), static_cast<uInt>(length + 4));
    if (crc != u32_be(file, at + 8 + length)) return std::nullopt;
    if (type == "IHDR") {
      // IHDR is 13 bytes. Byte 8 is the bit depth, which must be 8, and byte 9 is the colour type,
      // which must be 6 (RGBA).
      if (length != 13 || data[8] != 8 || data[9] != 6) return std::nullopt;
      png.width = u32_be(data, 0);
      png.height = u32_be(data, 4);
    } else if (type == "IDAT") {
      idat += data;
    } else if (type == "IEND") {
      // IEND must end the file exactly. Any bytes after it leave ended false, and the file is
      // rejected.
      ended = at + 12 + length == file.size();
    }
    at += 12 + length;
  }
  if (!ended || png.width == 0) return std::nullopt;
  const std::size_t row = png.width * 4;
  // Each row is one filter byte plus width * 4 bytes. A 32-pixel image needs 33 * 129 = 4257? No:
  // 32 rows of 129 bytes, which is 4128 bytes.
  std::string raw((row + 1) * png.height, '\0');
  uLongf size = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &size, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      size != raw.size()) {
    return std::nullopt;
  }
  for (std::size_t y = 0; y < png.height; ++y) {
    // Only filter type 0, where the row is stored as is, is accepted.
    if (raw[y * (row + 1)] != 0) return std::nullopt;
    png.rgba.insert(png.rgba.end(), raw.begin() + static_cast<std::ptrdiff_t>(y * (row + 1) + 1),
                    raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * (row + 1)));
  }
  return png;
}

// The drawing at any size: transparent corners, an amber centre, the dark grey square at the
// middle of each edge, the dark rim between them, soft edges, and mirror symmetry.
void expect_the_icon(std::span<const std::uint8_t> rgba, std::size_t side) {
  ASSERT_EQ(rgba.size(), side * side * 4);
  const std::size_t last = side - 1;
  for (const auto& [x, y] : std::vector<Point>{{0, 0}, {last, 0}, {0, last}, {last, last}})
    EXPECT_EQ(pixel(rgba, side, x, y), transparent) << side << " corner " << x << "," << y;
  EXPECT_EQ(pixel(rgba, side, side / 2, side / 2), amber) << side;
  // For an even side the centre falls between four pixels, so both middle pixels on the diagonal
  // must be amber.
  EXPECT_EQ(pixel(rgba, side, side / 2 - 1, side / 2 - 1), amber) << side;
  // The square is sampled at the middle of the left edge, and the other three edges must match it.
  const Rgba square = pixel(rgba, side, 0, side / 2);
  EXPECT_EQ(square, (Rgba{0x29, 0x29, 0x29, 0xff})) << side;
  for (const auto& [x, y] : std::vector<Point>{{side / 2, 0}, {last, side / 2}, {side / 2, last}})
    EXPECT_EQ(pixel(rgba, side, x, y), square) << side << " edge " << x << "," << y;
  // Straight down from the centre, 10 to 11 32nds of the side out, lies the rim; below 32 pixels
  // a pixel is too coarse to hold it alone.
  if (side >= 32) {
    // For side 128, this samples y = 64 + 40 = 104 at x = 64. It must be opaque and darker in red
    // than the square.
    const Rgba rim = pixel(rgba, side, side / 2, side / 2 + side * 10 / 32);
    EXPECT_LT(rim.r, square.r) << side;
    EXPECT_EQ(rim.a, 0xff) << side;
  }
  bool soft_edge = false;
  // At least one pixel must be neither fully transparent nor fully opaque.
  for (std::size_t i = 0; i < side * side; ++i) soft_edge |= rgba[i * 4 + 3] != 0 && rgba[i * 4 + 3] != 0xff;
  EXPECT_TRUE(soft_edge) << side << ": the rounded corners are anti-aliased";
  // A left-right mirror and a mirror across the diagonal together give every symmetry of the
  // square, up-down included. ASSERT stops at the first mismatch rather than reporting thousands.
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      ASSERT_EQ(pixel(rgba, side, x, y), pixel(rgba, side, last - x, y)) << side << " at " << x << "," << y;
      ASSERT_EQ(pixel(rgba, side, x, y), pixel(rgba, side, y, x)) << side << " at " << x << "," << y;
    }
  }
}

TEST(WindowIcon, Is32By32RgbaOfTheIcon) {
  const auto rgba = tarnwick::shell::build_manifest().window_icon_rgba;
  // 32 * 32 pixels * 4 bytes = 4096.
  EXPECT_EQ(rgba.size(), 4096U);
  expect_the_icon(rgba, tarnwick::shell::window_icon_side);
}

TEST(BundleIcons, ArePngsOfTheIconAtTheirSizes) {
  const std::vector<std::pair<std::string_view, std::size_t>> files = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, side] : files) {
    const auto png = read_png(read_file(icons_dir / name));
    ASSERT_TRUE(png) << name;
    EXPECT_EQ(png->width, side) << name;
    EXPECT_EQ(png->height, side) << name;
    expect_the_icon(png->rgba, side);
  }
  const auto small = read_png(read_file(icons_dir / "32x32.png"));
  ASSERT_TRUE(small);
  const auto window_icon = tarnwick::shell::build_manifest().window_icon_rgba;
  // The window icon in the manifest must equal the decoded pixels of 32x32.png, byte for byte.
  EXPECT_TRUE(std::ranges::equal(small->rgba, window_icon)) << "the window icon is the 32-pixel bundle icon";
}

TEST(BundleIcons, TheIcoHoldsSixSizesEachStoredAsPng) {
  const std::string ico = read_file(icons_dir / "icon.ico");
  ASSERT_GE(ico.size(), 6U);
  // The ICO header holds a reserved 0, type 1 (an icon) and the image count.
  EXPECT_EQ(u_le(ico, 0, 2), 0U);
  EXPECT_EQ(u_le(ico, 2, 2), 1U) << "an icon, not a cursor";
  const std::vector<std::size_t> sides = {16, 24, 32, 48, 64, 256};
  ASSERT_EQ(u_le(ico, 4, 2), sides.size());
  // The 6-byte header is followed by a 16-byte directory entry for each image.
  ASSERT_GE(ico.size(), 6 + 16 * sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const std::size_t entry = 6 + 16 * i;
    const std::size_t side = sides[i];
    // Width and height each take one byte, so 256 is stored as 0.
    EXPECT_EQ(static_cast<unsigned char>(ico[entry]), side % 256) << side;
    EXPECT_EQ(static_cast<unsigned char>(ico[entry + 1]), side % 256) << side;
    // One colour plane and 32 bits per pixel.
    EXPECT_EQ(u_le(ico, entry + 4, 2), 1U) << side;
    EXPECT_EQ(u_le(ico, entry + 6, 2), 32U) << side;
    const std::size_t size = u_le(ico, entry + 8, 4);
    const std::size_t offset = u_le(ico, entry + 12, 4);
    // The stored size and offset must lie inside the file before the image is read as a PNG.
    ASSERT_LE(offset + size, ico.size()) << side;
    const auto png = read_png(std::string_view(ico).substr(offset, size));
    ASSERT_TRUE(png) << side;
    EXPECT_EQ(png->width, side);
    expect_the_icon(png->rgba, side);
  }
}

// The tool writes the icons and the window-icon header into a scratch directory. Byte-identical
// output shows that the shipped files match what the tool makes now.
TEST(MakeIcons, RemakesEveryFileByteForByte) {
  TempDir out;
  const std::vector<std::string> args = {(out.path() / "icons").string(),
                                         (out.path() / "window_icon.hpp").string()};
  const auto made = run(MAKE_ICONS_PATH, args);
  ASSERT_EQ(made.status, 0) << made.output;
  for (const std::string_view name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.ico"})
    EXPECT_EQ(read_file(out.path() / "icons" / name), read_file(icons_dir / name)) << name;
  EXPECT_EQ(read_file(out.path() / "window_icon.hpp"), read_file(WINDOW_ICON_HEADER));
}

}  // namespace
