// The image group: images made by the page from raw pixels, from an image file's bytes or from
// its path, read back as pixels and size; and the resources group, which closes any handle.

#include <fmt/format.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

constexpr int max_side = 4096;

std::vector<std::uint8_t> bytes_arg(const shell::ComponentCall& call, std::string_view key) {
  const nlohmann::json value = arg<nlohmann::json>(call, key);
  std::vector<std::uint8_t> bytes;
  const bool list = value.is_array();
  if (list) {
    bytes.reserve(value.size());
    for (const auto& byte : value) {
      if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) break;
      bytes.push_back(byte.get<std::uint8_t>());
    }
  }
  if (!list || bytes.size() != value.size()) {
    throw ArgumentError(fmt::format("argument {} must be a list of bytes (0 to 255)", key));
  }
  return bytes;
}

int side_arg(const shell::ComponentCall& call, std::string_view key) {
  const std::uint32_t side = arg<std::uint32_t>(call, key);
  if (side == 0 || side > max_side)
    throw ArgumentError(fmt::format("argument {} must be from 1 to {}", key, max_side));
  return static_cast<int>(side);
}

void add_image(GtkShell::Impl& impl, shell::ComponentCall& call, GdkPixbuf* image) {
  Image kept{gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image), rgba_of(image)};
  g_object_unref(image);
  resolve(call, add_resource(impl, std::move(kept)));
}

void new_image(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const int width = side_arg(call, "width");
  const int height = side_arg(call, "height");
  std::vector<std::uint8_t> rgba = bytes_arg(call, "rgba");
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) {
    throw ArgumentError(fmt::format("{} × {} RGBA pixels take {} bytes, not {}", width, height,
                                    static_cast<std::size_t>(width) * height * 4, rgba.size()));
  }
  resolve(call, add_resource(impl, Image{width, height, std::move(rgba)}));
}

void from_bytes(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::vector<std::uint8_t> bytes = bytes_arg(call, "bytes");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE &&
                    gdk_pixbuf_loader_close(loader, &error) != FALSE;
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image != nullptr) g_object_ref(image);
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (image == nullptr) {
    reject(call, fmt::format("not an image: {}", error != nullptr ? error->message : "unknown format"));
  } else {
    add_image(impl, call, image);
  }
  g_clear_error(&error);
}

void from_path(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const std::string path = arg<std::string>(call, "path");
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (image == nullptr) {
    reject(call, error != nullptr ? error->message : fmt::format("cannot read {}", path));
  } else {
    add_image(impl, call, image);
  }
  g_clear_error(&error);
}

void rgba(GtkShell::Impl& impl, shell::ComponentCall& call) {
  resolve(call, resource<Image>(impl, arg<std::uint32_t>(call, "rid")).rgba);
}

void size(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const Image& image = resource<Image>(impl, arg<std::uint32_t>(call, "rid"));
  resolve(call, {{"width", image.width}, {"height", image.height}});
}

void close(GtkShell::Impl& impl, shell::ComponentCall& call) {
  close_resource(impl, arg<std::uint32_t>(call, "rid"));
  resolve(call, nullptr);
}

}  // namespace

std::shared_ptr<GdkPixbuf> icon_pixels(GtkShell::Impl& impl, const nlohmann::json& reference) {
  const std::uint32_t rid = rid_of(reference);
  const auto found = impl.builtin_state.resources.find(rid);
  if (found == impl.builtin_state.resources.end()) throw ArgumentError(fmt::format("no resource {}", rid));
  const Image* image = std::get_if<Image>(&found->second);
  if (image == nullptr)
    throw ArgumentError(fmt::format("an icon must be an image, and resource {} is not one", rid));
  return {pixbuf_from_rgba(image->rgba, image->width, image->height),
          [](GdkPixbuf* pixels) { g_object_unref(pixels); }};
}

void add_image_commands(Table& table) {
  add_group(table, "image",
            {{"new", new_image},
             {"from_bytes", from_bytes},
             {"from_path", from_path},
             {"rgba", rgba},
             {"size", size}});
  add_group(table, "resources", {{"close", close}});
}

}  // namespace tarnwick::gtk_shell::builtins
