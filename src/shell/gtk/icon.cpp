#include "shell/gtk/icon.hpp"

#include <cstring>
#include <vector>

namespace tarnwick::gtk_shell {
namespace {
constexpr int channels = 4;
constexpr int bits_per_sample = 8;
}  // namespace

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, int width, int height) {
  if (width <= 0 || height <= 0 ||
      rgba.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, bits_per_sample, width,
                                               height, width * channels);
  g_bytes_unref(bytes);
  return image;
}

std::vector<std::uint8_t> rgba_of(GdkPixbuf* source) {
  GdkPixbuf* image = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                      : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guint8* pixels = gdk_pixbuf_read_pixels(image);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * channels);
  for (int row = 0; row < height; ++row) {
    std::memcpy(rgba.data() + static_cast<std::size_t>(row) * width * channels,
                pixels + static_cast<std::ptrdiff_t>(row) * stride,
                static_cast<std::size_t>(width) * channels);
  }
  g_object_unref(image);
  return rgba;
}

std::optional<std::string> write_png(GdkPixbuf* image, const std::string& path) {
  GError* error = nullptr;
  if (gdk_pixbuf_save(image, path.c_str(), "png", &error, nullptr)) return std::nullopt;
  std::string description = error != nullptr ? error->message : "cannot write " + path;
  g_clear_error(&error);
  return description;
}

}  // namespace tarnwick::gtk_shell
