/*
 * Turns raw RGBA rows into GdkPixbufs and back, fits large images into a box cheaply, and writes
 * images as PNG files. Scaling first samples the image down with nearest-neighbour, then filters
 * that smaller image bilinearly, so the cost follows the size made. IconFile encodes the PNG in
 * memory, opens the folder refusing links and non-directories, and creates the file relative to
 * that descriptor with an exclusive create. It keeps the written file's device and inode, and its
 * destructor unlinks the path only while the path still names that same file.
 */
#include "shell/gtk/icon.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"

namespace tarnwick::gtk_shell {
namespace {
// Four bytes per pixel, eight bits each, with no padding between rows: a row is width × 4 bytes.
constexpr int channels = 4;
constexpr int bits_per_sample = 8;
// An image scaled down is first sampled to this many pixels a side for each pixel it keeps, and
// only then filtered: a filter reads every pixel of the image, which held the main thread for
// 0.1–0.2 s for the largest, whereas sampling reads only the pixels it takes. Four a side still
// average sixteen pixels of the image into each one kept.
constexpr int samples_per_side = 4;

// The product is taken in size_t so large sizes cannot overflow int; a 2 × 3 image must come with
// exactly 24 bytes.
bool matches(std::span<const std::uint8_t> rgba, int width, int height) {
  return width > 0 && height > 0 &&
         rgba.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * channels;
}

// Closed explicitly, as closing can report a delayed write error; the file's identity is taken
// first, so that its removal later can tell it from whatever takes its path.
std::error_code write_whole(platform::Descriptor& file, std::string_view bytes, struct stat& identity) {
  if (std::error_code error = platform::write_all(file.get(), bytes)) return error;
  if (::fstat(file.get(), &identity) != 0) return platform::last_error();
  return file.close();
}
}  // namespace

GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, int width, int height) {
  if (!matches(rgba, width, height)) return nullptr;
  // The pixbuf holds its own reference to these bytes, so releasing ours below leaves the image's
  // pixels alive.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, bits_per_sample, width,
                                               height, width * channels);
  g_bytes_unref(bytes);
  return image;
}

std::pair<int, int> size_within(int width, int height, int box_width, int box_height) {
  // Never scales up. Otherwise the smaller ratio wins: 400 × 200 in 64 × 64 gives scale 0.16 and
  // 64 × 32; 1000 × 2 gives 64 × 0, raised to 1.
  if (width <= box_width && height <= box_height) return {width, height};
  const double scale =
      std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  return {std::max(1, static_cast<int>(width * scale)), std::max(1, static_cast<int>(height * scale))};
}

GdkPixbuf* pixbuf_within(std::span<const std::uint8_t> rgba, int width, int height, int box_width,
                         int box_height) {
  if (!matches(rgba, width, height)) return nullptr;
  const auto [fitted_width, fitted_height] = size_within(width, height, box_width, box_height);
  // Fits unchanged, so this is a plain copy with no scaling.
  if (fitted_width == width && fitted_height == height) return pixbuf_from_rgba(rgba, width, height);
  // Read in place: a copy of the pixels first would be as large as the image. Nothing writes
  // through it.
  GdkPixbuf* whole =
      gdk_pixbuf_new_from_data(const_cast<std::uint8_t*>(rgba.data()), GDK_COLORSPACE_RGB, TRUE,
                               bits_per_sample, width, height, width * channels, nullptr, nullptr);
  // Samples to four times the fitted size, capped at the image's own: 400 × 200 fitted to 64 × 32
  // samples to 256 × 128.
  GdkPixbuf* sampled =
      gdk_pixbuf_scale_simple(whole, std::min(width, fitted_width * samples_per_side),
                              std::min(height, fitted_height * samples_per_side), GDK_INTERP_NEAREST);
  g_object_unref(whole);
  // The wrapper over the caller's pixels is already released, so nothing is left to free.
  if (sampled == nullptr) return nullptr;
  GdkPixbuf* image = gdk_pixbuf_scale_simple(sampled, fitted_width, fitted_height, GDK_INTERP_BILINEAR);
  g_object_unref(sampled);
  return image;
}

std::vector<std::uint8_t> rgba_of(GdkPixbuf* source) {
  // Either branch yields a new reference, which balances the unref at the end; added alpha is
  // opaque.
  GdkPixbuf* image = gdk_pixbuf_get_has_alpha(source) ? GDK_PIXBUF(g_object_ref(source))
                                                      : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
  const int width = gdk_pixbuf_get_width(image);
  const int height = gdk_pixbuf_get_height(image);
  // The rowstride may exceed width × 4, so rows are copied one at a time, dropping the padding.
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

std::variant<int, std::string> open_folder(const std::string& folder) {
  // O_NOFOLLOW with O_DIRECTORY fails a symbolic link with ELOOP and any other non-directory with
  // ENOTDIR.
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor >= 0) return descriptor;
  const int error = errno;
  if (error == ELOOP || error == ENOTDIR)
    return fmt::format("{} must be a directory, and is a symbolic link or another kind of file", folder);
  return fmt::format("cannot open the directory {}: {}", folder, std::strerror(error));
}

std::variant<std::unique_ptr<IconFile>, std::string> IconFile::write(GdkPixbuf* image,
                                                                     const std::string& folder,
                                                                     const std::string& name, bool* exists) {
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // Encoding first means a failure here leaves no file behind.
  if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", &error, nullptr)) {
    std::string failure =
        fmt::format("cannot make the icon's PNG: {}", error != nullptr ? error->message : "");
    g_clear_error(&error);
    return failure;
  }
  const std::string path = (std::filesystem::path(folder) / name).string();
  auto opened = open_folder(folder);
  if (auto* failure = std::get_if<std::string>(&opened)) {
    g_free(png);
    return *failure;
  }
  const platform::Descriptor directory(std::get<int>(opened));
  // Relative to the opened directory, so the folder checked is the one written into. O_EXCL with
  // O_NOFOLLOW never opens an existing name or link; 0600 limits the file to its owner.
  platform::Descriptor file(
      ::openat(directory.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool made = file.valid();
  std::string failure;
  struct stat written {};
  if (!made) {
    // Read before the later calls can change errno; true only when the name was already taken.
    if (exists != nullptr) *exists = errno == EEXIST;
    failure = fmt::format("cannot make {}: {}", path, std::strerror(errno));
  } else if (const std::error_code error = write_whole(file, {png, size}, written)) {
    failure = fmt::format("cannot write {}: {}", path, error.message());
  }
  g_free(png);
  if (failure.empty()) return std::unique_ptr<IconFile>(new IconFile(path, written.st_dev, written.st_ino));
  // Removed through the same directory descriptor, so only the file just created is dropped.
  if (made) ::unlinkat(directory.get(), name.c_str(), 0);
  return failure;
}

IconFile::~IconFile() {
  struct stat now {};
  // lstat compares a link now at the path as itself, not its target; any other file there is left
  // alone.
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_)
    ::unlink(path_.c_str());
}

}  // namespace tarnwick::gtk_shell
