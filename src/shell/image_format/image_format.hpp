#pragma once
// The first bytes of an image file, read before any decoder is given them: which format the file
// is, and how far a GIF file's first image reaches. The page sends these bytes, so they are
// outside input, read here where the fuzz target reaches them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnwick::image_format {

/// The raster formats that are decoded.
enum class Format { png, jpeg, gif, bmp, ico };

/// The format that the file's first bytes name; none for any other, a vector or scripted format
/// (SVG, say) included, whose drawing takes as long as its author likes whatever its size.
std::optional<Format> format_of(std::span<const std::uint8_t> bytes);

/// The format's type name as the image loaders know it: "png", "jpeg", "gif", "bmp" or "ico".
const char* loader_name(Format format);

/// The byte that ends a GIF file after its last image.
inline constexpr std::uint8_t gif_trailer = 0x3b;

/// How far a GIF file reaches to the end of its first image, walked block by block by their
/// lengths: the header, the colour tables, the extensions, the first image's descriptor and the
/// sub-blocks of its data.
struct GifStart {
  /// The bytes up to the end of the first image (its data's empty block included), or up to
  /// where the walk stopped; never more than the file has.
  std::size_t size = 0;
  /// Whether the first image was found whole, and so the trailer that ends a file comes next.
  bool whole = false;
  /// The first image's size as its descriptor tells it; 0 while it is not whole.
  int frame_width = 0;
  int frame_height = 0;
};

/// The walk of `bytes` as a GIF file (its signature is not checked) to the end of its first image.
GifStart gif_start(std::span<const std::uint8_t> bytes);

}  // namespace tarnwick::image_format
