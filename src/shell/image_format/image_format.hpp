#pragma once
// An image file's structure, read before any decoder is given it: which format the file is, how
// far a GIF file's first image reaches, which of a PNG file's chunks an image needs, how many
// images an icon file holds and where a JPEG file's scans begin. The page sends these bytes, so
// they are outside input, read here where the fuzz target reaches them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

/// A run of bytes within a file.
struct Part {
  std::size_t offset = 0;
  std::size_t size = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

/// What a PNG file holds of an image: its signature and the chunks that the pixels are made from
/// (IHDR, PLTE, tRNS, IDAT and IEND) and any other critical chunk, which a decoder refuses, in
/// the file's order, adjacent ones as one part. The other ancillary chunks (texts, compressed or
/// not, colour profiles, animation frames) are left out: a decoder inflates and keeps them as it
/// reads them, and the pixels are the same without them.
struct PngChunks {
  /// Whether the file is a whole run of chunks, each within the file, from an IHDR first to an
  /// IEND; the parts are empty when it is not.
  bool whole = false;
  std::vector<Part> parts;
};

/// The walk of `bytes` as a PNG file (its signature is not checked) chunk by chunk by their
/// lengths, up to the end of its IEND chunk.
PngChunks png_chunks(std::span<const std::uint8_t> bytes);

/// How many images an icon file's directory says it holds; 0 when the bytes end before it says.
std::size_t ico_entries(std::span<const std::uint8_t> bytes);

/// Where the scans of a JPEG file begin (the offsets of their SOS markers), in order, as a
/// decoder finds its markers: segment by segment by their lengths, and past a scan's coded data
/// to the next marker that is not a restart. At most `most` + 1 are found, so that a file of
/// more scans than `most` is told by `most` + 1 of them. The walk ends at the end of the image
/// (EOI) or of the bytes.
std::vector<std::size_t> jpeg_scans(std::span<const std::uint8_t> bytes, std::size_t most);

}  // namespace tarnwick::image_format
