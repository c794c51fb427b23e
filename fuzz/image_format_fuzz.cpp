// An image file's first bytes are outside input. The GIF walk is checked against a second reader
// of another shape, one that takes the bytes one at a time, as a stream: both find a whole first
// image in the same bytes, ending at the same byte, of the same size. A whole first image ends at
// the empty block of its data; the walk needs no byte past it and is the same with any bytes
// appended, and the bytes without that last one hold no whole image. The format is told by the
// first eight bytes at most, and bytes appended never change a format told.
//
// The PNG walk and the JPEG walk are checked against readers of that second shape too, and each
// needs no byte past what it has decided on: a PNG's parts, walked again, are the whole file of
// themselves, and a JPEG's scans found in the first bytes of a file are the first of its scans.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "shell/image_format/image_format.hpp"

namespace {

using tarnwick::image_format::format_of;
using tarnwick::image_format::gif_start;
using tarnwick::image_format::GifStart;

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const GifStart& a, const GifStart& b) {
  return a.size == b.size && a.whole == b.whole && a.frame_width == b.frame_width &&
         a.frame_height == b.frame_height;
}

// The first image as a stream reader finds it: each byte is taken as it comes, by what the state
// before it expects, and the bytes a part skips are counted down. None when the stream ends, or
// turns to anything but an extension or an image, before the first image's data is ended.
std::optional<GifStart> streamed_first_image(std::span<const std::uint8_t> bytes) {
  enum class Expect { screen, block, label, length, descriptor, code_width };
  Expect expect = Expect::screen;
  std::size_t skip = 0;
  // The bytes of the screen, or of the descriptor after its first, taken so far.
  std::size_t taken = 0;
  std::uint8_t part[13] = {};
  bool in_image = false;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const std::uint8_t byte = bytes[at];
    if (skip > 0) {
      --skip;
      continue;
    }
    switch (expect) {
      case Expect::screen:
        part[taken] = byte;
        if (++taken == 13) {
          const std::uint8_t flags = part[10];
          if (flags & 0x80) skip = 3u << ((flags & 7) + 1);
          expect = Expect::block;
        }
        break;
      case Expect::block:
        if (byte == 0x21) {
          expect = Expect::label;
        } else if (byte == 0x2c) {
          taken = 0;
          expect = Expect::descriptor;
        } else {
          return std::nullopt;
        }
        break;
      case Expect::label:
        expect = Expect::length;
        break;
      case Expect::descriptor:
        part[taken] = byte;
        if (++taken == 9) {
          if (byte & 0x80) skip = 3u << ((byte & 7) + 1);
          expect = Expect::code_width;
        }
        break;
      case Expect::code_width:
        in_image = true;
        expect = Expect::length;
        break;
      case Expect::length:
        if (byte != 0) {
          skip = byte;
        } else if (in_image) {
          return GifStart{at + 1, true, part[4] | (part[5] << 8), part[6] | (part[7] << 8)};
        } else {
          expect = Expect::block;
        }
        break;
    }
  }
  return std::nullopt;
}

void check_gif_walk(std::span<const std::uint8_t> bytes) {
  const GifStart start = gif_start(bytes);
  require(start.size <= bytes.size());
  const auto streamed = streamed_first_image(bytes);
  require(start.whole == streamed.has_value());
  if (!start.whole) {
    require(start.frame_width == 0 && start.frame_height == 0);
    return;
  }
  require(same(start, *streamed));
  require(bytes[start.size - 1] == 0);
  require(same(gif_start(bytes.first(start.size)), start));
  require(!gif_start(bytes.first(start.size - 1)).whole);
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.insert(longer.end(), bytes.begin(), bytes.end());
  require(same(gif_start(longer), start));
}

// The chunks kept as a stream reader finds them: a chunk's length and type are taken byte by byte,
// then its data and check skipped by a count; the parts as the kept chunks' runs.
tarnwick::image_format::PngChunks streamed_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return {};
  std::vector<tarnwick::image_format::Part> parts = {{0, 8}};
  std::uint64_t length = 0;
  std::uint8_t type[4] = {};
  std::size_t taken = 0;
  std::uint64_t skip = 0;
  std::size_t chunk_start = 8;
  bool first = true;
  for (std::size_t at = 8; at < bytes.size(); ++at) {
    if (skip > 0) {
      if (--skip > 0) continue;
      const bool kept = (type[0] & 0x20) == 0 || std::memcmp(type, "tRNS", 4) == 0;
      const std::size_t size = at + 1 - chunk_start;
      if (kept && parts.back().offset + parts.back().size == chunk_start) {
        parts.back().size += size;
      } else if (kept) {
        parts.push_back({chunk_start, size});
      }
      if (std::memcmp(type, "IEND", 4) == 0) return {true, parts};
      chunk_start = at + 1;
      taken = 0;
      length = 0;
      continue;
    }
    if (taken < 4) {
      length = length << 8 | bytes[at];
    } else {
      type[taken - 4] = bytes[at];
    }
    if (++taken == 8) {
      if (length > 0x7fffffff || (first && std::memcmp(type, "IHDR", 4) != 0)) return {};
      first = false;
      skip = length + 4;
    }
  }
  return {};
}

bool same_png(const tarnwick::image_format::PngChunks& a, const tarnwick::image_format::PngChunks& b) {
  return a.whole == b.whole && a.parts == b.parts;
}

void check_png_walk(std::span<const std::uint8_t> bytes) {
  using tarnwick::image_format::png_chunks;
  const auto chunks = png_chunks(bytes);
  require(same_png(chunks, streamed_png(bytes)));
  if (!chunks.whole) {
    require(chunks.parts.empty());
    return;
  }
  std::vector<std::uint8_t> kept;
  std::size_t end = 0;
  for (const auto& part : chunks.parts) {
    require(part.offset >= end && part.size > 0 && part.offset + part.size <= bytes.size());
    end = part.offset + part.size;
    kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(part.offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(end));
  }
  const auto again = png_chunks(kept);
  require(again.whole && again.parts.size() == 1 && again.parts[0].size == kept.size());
}

// The scans as a stream reader finds them: each byte taken by what the state before it expects.
std::vector<std::size_t> streamed_scans(std::span<const std::uint8_t> bytes, std::size_t most) {
  enum class Expect { marker_ff, code, length_high, length_low, skip };
  std::vector<std::size_t> scans;
  Expect expect = Expect::marker_ff;
  bool in_scan = false;
  std::size_t code_at = 0;
  std::uint8_t code = 0;
  std::size_t length = 0;
  std::size_t skip = 0;
  for (std::size_t at = 2; at < bytes.size() && scans.size() <= most; ++at) {
    const std::uint8_t byte = bytes[at];
    switch (expect) {
      case Expect::marker_ff:
        if (byte == 0xff) expect = Expect::code;
        break;
      case Expect::code:
        if (byte == 0xff) break;
        if (byte == 0 || (in_scan && byte >= 0xd0 && byte <= 0xd7)) {
          expect = Expect::marker_ff;
          break;
        }
        if (byte == 0xd9) return scans;
        in_scan = false;
        code = byte;
        code_at = at;
        expect = (byte >= 0xd0 && byte <= 0xd8) || byte == 0x01 ? Expect::marker_ff : Expect::length_high;
        break;
      case Expect::length_high:
        length = std::size_t{byte} << 8;
        expect = Expect::length_low;
        break;
      case Expect::length_low:
        length |= byte;
        if (length < 2) return scans;
        if (code == 0xda) {
          scans.push_back(code_at - 1);
          in_scan = true;
        }
        skip = length - 2;
        expect = skip > 0 ? Expect::skip : Expect::marker_ff;
        break;
      case Expect::skip:
        if (--skip == 0) expect = Expect::marker_ff;
        break;
    }
  }
  return scans;
}

void check_jpeg_walk(std::span<const std::uint8_t> bytes) {
  using tarnwick::image_format::jpeg_scans;
  constexpr std::size_t most = 8;
  if (bytes.size() < 2) return;
  const auto scans = jpeg_scans(bytes, most);
  require(scans.size() <= most + 1);
  require(scans == streamed_scans(bytes, most));
  for (const std::size_t scan : scans) require(bytes[scan] == 0xff && bytes[scan + 1] == 0xda);
  const auto fewer = jpeg_scans(bytes.first(bytes.size() / 2), most);
  require(fewer.size() <= scans.size() && std::equal(fewer.begin(), fewer.end(), scans.begin()));
}

void check_format(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t longest_magic = 8;
  const auto format = format_of(bytes);
  require(format_of(bytes.first(std::min(bytes.size(), longest_magic))) == format);
  for (std::size_t size = 0; size < std::min(bytes.size(), longest_magic); ++size) {
    const auto shorter = format_of(bytes.first(size));
    if (shorter) require(format == shorter);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_gif_walk(bytes);
  check_png_walk(bytes);
  check_jpeg_walk(bytes);
  check_format(bytes);
  return 0;
}
