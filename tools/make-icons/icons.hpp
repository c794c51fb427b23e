#pragma once
// The program's icon, drawn at any size, and the files that carry it: PNG, ICO and the C++
// header with the raw pixels of the default window icon.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarnwick::make_icons {

/// A square RGBA image (straight alpha), row by row.
struct Image {
  std::size_t side = 0;
  std::vector<std::uint8_t> rgba;
};

/// The icon at `side` × `side` pixels: an amber disc with a thin dark rim, centred on a dark grey
/// square with rounded corners, the corners transparent, anti-aliased.
Image draw_icon(std::size_t side);

/// The image as a PNG file (8-bit RGBA).
std::string encode_png(const Image& image);

/// The images as an ICO file, each stored as PNG; sides up to 256.
std::string encode_ico(std::span<const Image> images);

/// A C++ header that holds the image's pixels as `tarnwick::shell::detail::window_icon_rgba`.
std::string window_icon_header(const Image& image);

}  // namespace tarnwick::make_icons
