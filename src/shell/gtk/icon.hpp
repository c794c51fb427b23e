#pragma once
// Images made from raw RGBA pixels, and written as PNG files for the tray, which names its icon
// by file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace tarnwick::gtk_shell {

/// A new image of `width` × `height` pixels from RGBA rows (copied); null when the sizes do not
/// match the pixels.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, int width, int height);

/// The image's pixels as RGBA rows without padding.
std::vector<std::uint8_t> rgba_of(GdkPixbuf* image);

/// Writes `image` as a PNG file at `path`; the error's description on failure.
std::optional<std::string> write_png(GdkPixbuf* image, const std::string& path);

}  // namespace tarnwick::gtk_shell
