#include "shell/image_format/image_format.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

PngChunks png_chunks(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t signature = 8;
  // The length and the type before a chunk's data, and its check after it.
  constexpr std::size_t frame = 12;
  constexpr std::size_t max_length = 0x7fffffff;
  if (bytes.size() < signature) return {};
  std::vector<Part> parts = {{0, signature}};
  for (std::size_t at = signature; bytes.size() - at >= frame;) {
    const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                               std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length > max_length || length > bytes.size() - at - frame) break;
    const std::string_view type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    if (at == signature && type != "IHDR") break;
    const std::size_t size = frame + length;
    // The critical chunks (IHDR, PLTE, IDAT, IEND, and any other a decoder must refuse) and the
    // pixels' transparency.
    if ((type[0] & 0x20) == 0 || type == "tRNS") {
      if (parts.back().offset + parts.back().size == at) {
        parts.back().size += size;
      } else {
        parts.push_back({at, size});
      }
    }
    at += size;
    if (type == "IEND") return {true, std::move(parts)};
  }
  return {};
}

std::size_t ico_entries(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t count_at = 4;
  if (bytes.size() < count_at + 2) return 0;
  return bytes[count_at] | (bytes[count_at + 1] << 8);
}

std::vector<std::size_t> jpeg_scans(std::span<const std::uint8_t> bytes, std::size_t most) {
  constexpr std::uint8_t start_of_scan = 0xda;
  constexpr std::uint8_t end_of_image = 0xd9;
  const auto restart = [](std::uint8_t code) { return code >= 0xd0 && code <= 0xd7; };
  const auto without_length = [&](std::uint8_t code) {
    return restart(code) || code == 0xd8 || code == 0x01;
  };
  // Where the code of the next marker at or after `at` is, as a decoder looks for one: past any
  // other bytes to an FF, past the FFs that may pad it, to a code that is not 0 (an FF of the
  // data); within a scan's data a restart belongs to the scan. None when the bytes end first.
  const auto next_code = [&](std::size_t at, bool in_scan) -> std::optional<std::size_t> {
    while (at < bytes.size()) {
      if (bytes[at] != 0xff) {
        ++at;
        continue;
      }
      while (at < bytes.size() && bytes[at] == 0xff) ++at;
      if (at == bytes.size()) break;
      if (bytes[at] != 0 && !(in_scan && restart(bytes[at]))) return at;
      ++at;
    }
    return std::nullopt;
  };
  std::vector<std::size_t> scans;
  // Past the start of the image.
  std::size_t at = 2;
  bool in_scan = false;
  while (scans.size() <= most) {
    const std::optional<std::size_t> code_at = next_code(at, in_scan);
    if (!code_at || bytes[*code_at] == end_of_image) break;
    const std::uint8_t code = bytes[*code_at];
    at = *code_at + 1;
    in_scan = false;
    if (without_length(code)) continue;
    if (bytes.size() - at < 2) break;
    const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    if (length < 2) break;
    if (code == start_of_scan) {
      scans.push_back(*code_at - 1);
      in_scan = true;
    }
    at += length;
  }
  return scans;
}

}  // namespace tarnwick::image_format
