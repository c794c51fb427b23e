// An image file's first bytes are outside input. The GIF walk is checked against a second reader
// of another shape, one that takes the bytes one at a time, as a stream: both find a whole first
// image in the same bytes, ending at the same byte, of the same size. A whole first image ends at
// the empty block of its data; the walk needs no byte past it and is the same with any bytes
// appended, and the bytes without that last one hold no whole image. The format is told by the
// first eight bytes at most, and bytes appended never change a format told.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  check_format(bytes);
  return 0;
}
