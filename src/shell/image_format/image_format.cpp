#include "shell/image_format/image_format.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarnwick::image_format {

namespace {

struct Magic {
  Format format;
  const char* name;
  std::string_view bytes;
};
constexpr std::array<Magic, 6> magics = {{
    {Format::png, "png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {Format::jpeg, "jpeg", std::string_view("\xff\xd8\xff", 3)},
    {Format::gif, "gif", "GIF87a"},
    {Format::gif, "gif", "GIF89a"},
    {Format::bmp, "bmp", "BM"},
    {Format::ico, "ico", std::string_view("\0\0\1\0", 4)},
}};

}  // namespace

std::optional<Format> format_of(std::span<const std::uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const Magic& magic : magics) {
    if (head.starts_with(magic.bytes)) return magic.format;
  }
  return std::nullopt;
}

const char* loader_name(Format format) {
  const auto named = std::find_if(magics.begin(), magics.end(),
                                  [format](const Magic& magic) { return magic.format == format; });
  return named->name;
}

GifStart gif_start(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t screen_end = 13;  // the signature, the version and the logical screen
  constexpr std::size_t screen_flags = 10;
  constexpr std::size_t descriptor_size = 10;
  constexpr std::uint8_t extension = 0x21;
  constexpr std::uint8_t image = 0x2c;
  const auto number_at = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
  const auto table_size = [](std::uint8_t flags) -> std::size_t {
    return (flags & 0x80) != 0 ? 3 * (std::size_t{2} << (flags & 7)) : 0;
  };
  // Past a run of blocks that an empty one ends; false when the bytes end first.
  const auto past_blocks = [&](std::size_t& at) {
    while (at < bytes.size()) {
      const std::size_t length = bytes[at];
      at += 1 + length;
      if (length == 0) return true;
    }
    return false;
  };
  if (bytes.size() < screen_end) return {bytes.size()};
  std::size_t at = screen_end + table_size(bytes[screen_flags]);
  while (at < bytes.size()) {
    if (bytes[at] == extension) {
      at += 2;
      if (!past_blocks(at)) break;
      continue;
    }
    if (bytes[at] != image || bytes.size() - at < descriptor_size) break;
    const int width = number_at(at + 5);
    const int height = number_at(at + 7);
    // The descriptor, its own colour table and the first width of the codes.
    at += descriptor_size + table_size(bytes[at + 9]) + 1;
    if (!past_blocks(at)) break;
    return {at, true, width, height};
  }
  return {std::min(at, bytes.size())};
}

}  // namespace tarnwick::image_format
