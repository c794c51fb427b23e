#include "icons.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

namespace tarnwick::make_icons {
namespace {

// The design on a grid of 32 × 32 units; every measure below is in those units.
constexpr std::int64_t design_side = 32;
constexpr std::int64_t corner_radius = 7;
constexpr std::int64_t disc_radius = 11;  // to the outer edge of the rim
// The rim is 1.5 units wide: the amber face ends at 9.5 units, kept as twice the value.
constexpr std::int64_t face_radius_doubled = 19;

// Each pixel is the mean of samples × samples points, so its edges are anti-aliased.
constexpr std::int64_t samples = 16;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour amber{0xff, 0xc7, 0x2c};
constexpr Colour rim{0x17, 0x17, 0x17};
constexpr Colour square{0x29, 0x29, 0x29};

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr int png_colour_type_rgba = 6;
constexpr std::size_t ico_largest_side = 256;

// What covers one sample point, or nothing outside the rounded square. Points are in units of
// 1 / (2 × samples) pixel, with the pixel grid scaled so that a design unit is a whole number
// of them, so every test is exact integer arithmetic and the same on every machine.
const Colour* colour_at(std::int64_t x, std::int64_t y, std::int64_t unit) {
  const std::int64_t side = design_side * unit;
  const std::int64_t radius = corner_radius * unit;
  const std::int64_t qx = std::max({radius - x, x - (side - radius), std::int64_t{0}});
  const std::int64_t qy = std::max({radius - y, y - (side - radius), std::int64_t{0}});
  if (qx * qx + qy * qy > radius * radius) return nullptr;
  const std::int64_t dx = x - side / 2;
  const std::int64_t dy = y - side / 2;
  const std::int64_t distance2 = dx * dx + dy * dy;
  const std::int64_t face = face_radius_doubled * unit;
  if (4 * distance2 <= face * face) return &amber;
  if (distance2 <= disc_radius * unit * disc_radius * unit) return &rim;
  return &square;
}

void append_u32_be(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void append_u16_le(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>(value >> 8);
}

void append_u32_le(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
  append_u32_be(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  append_u32_be(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                      static_cast<uInt>(body.size()))));
}

std::string deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress the pixels");
  }
  out.resize(size);
  return out;
}

}  // namespace

Image draw_icon(std::size_t side) {
  // A pixel is 2 × samples points across and the design 32 units, so a unit is `side` points.
  static_assert(2 * samples == design_side);
  const auto unit = static_cast<std::int64_t>(side);
  Image image{side, std::vector<std::uint8_t>(side * side * 4)};
  constexpr std::int64_t count = samples * samples;
  for (std::size_t py = 0; py < side; ++py) {
    for (std::size_t px = 0; px < side; ++px) {
      std::int64_t covered = 0;
      std::array<std::int64_t, 3> sum{};
      for (std::int64_t sy = 0; sy < samples; ++sy) {
        for (std::int64_t sx = 0; sx < samples; ++sx) {
          const std::int64_t x = (static_cast<std::int64_t>(px) * samples + sx) * 2 + 1;
          const std::int64_t y = (static_cast<std::int64_t>(py) * samples + sy) * 2 + 1;
          const Colour* colour = colour_at(x, y, unit);
          if (colour == nullptr) continue;
          ++covered;
          sum[0] += colour->r;
          sum[1] += colour->g;
          sum[2] += colour->b;
        }
      }
      std::uint8_t* pixel = &image.rgba[(py * side + px) * 4];
      for (std::size_t c = 0; c < 3; ++c)
        pixel[c] = covered == 0 ? 0 : static_cast<std::uint8_t>((sum[c] + covered / 2) / covered);
      pixel[3] = static_cast<std::uint8_t>((255 * covered + count / 2) / count);
    }
  }
  return image;
}

std::string encode_png(const Image& image) {
  std::string header;
  append_u32_be(header, static_cast<std::uint32_t>(image.side));
  append_u32_be(header, static_cast<std::uint32_t>(image.side));
  header += static_cast<char>(8);
  header += static_cast<char>(png_colour_type_rgba);
  header += std::string(3, '\0');  // deflate, adaptive filtering, no interlace

  // Every row with filter type 0: the pixels as they are.
  std::string raw;
  const std::size_t row = image.side * 4;
  for (std::size_t y = 0; y < image.side; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(&image.rgba[y * row]), row);
  }

  std::string out(png_signature.begin(), png_signature.end());
  append_chunk(out, "IHDR", header);
  append_chunk(out, "IDAT", deflate(raw));
  append_chunk(out, "IEND", {});
  return out;
}

std::string encode_ico(std::span<const Image> images) {
  constexpr std::size_t header_size = 6;
  constexpr std::size_t entry_size = 16;
  std::string directory;
  append_u16_le(directory, 0);  // reserved
  append_u16_le(directory, 1);  // an icon, not a cursor
  append_u16_le(directory, static_cast<std::uint16_t>(images.size()));
  std::string data;
  std::size_t offset = header_size + entry_size * images.size();
  for (const Image& image : images) {
    if (image.side == 0 || image.side > ico_largest_side)
      throw std::invalid_argument(fmt::format("an icon file cannot hold a {}-pixel image", image.side));
    const std::string png = encode_png(image);
    const auto side_byte = static_cast<char>(image.side == ico_largest_side ? 0 : image.side);
    directory += side_byte;        // width; 0 stands for 256
    directory += side_byte;        // height
    directory += '\0';             // no palette
    directory += '\0';             // reserved
    append_u16_le(directory, 1);   // colour planes
    append_u16_le(directory, 32);  // bits per pixel
    append_u32_le(directory, static_cast<std::uint32_t>(png.size()));
    append_u32_le(directory, static_cast<std::uint32_t>(offset));
    offset += png.size();
    data += png;
  }
  return directory + data;
}

std::string window_icon_header(const Image& image) {
  std::string out = fmt::format(
      "// Generated by make-icons; do not edit.\n"
      "#pragma once\n\n"
      "#include <array>\n"
      "#include <cstdint>\n\n"
      "namespace tarnwick::shell::detail {{\n\n"
      "/// The default window icon: {0} × {0} RGBA pixels, row by row.\n"
      "inline constexpr std::array<std::uint8_t, {1}> window_icon_rgba = {{{{",
      image.side, image.rgba.size());
  const std::size_t row = image.side * 4;
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    out += i % 16 == 0 ? "\n    " : " ";
    out += fmt::format("0x{:02x},", image.rgba[i]);
    if ((i + 1) % row == 0 && i + 1 < image.rgba.size()) out += "\n";
  }
  out += "\n}};\n\n}  // namespace tarnwick::shell::detail\n";
  return out;
}

}  // namespace tarnwick::make_icons
