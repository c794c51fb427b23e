#pragma once
// Images made from raw RGBA pixels, and written as PNG files for the tray, which names its icon
// by file.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/types.h>

namespace tarnwick::gtk_shell {

/// A new image of `width` × `height` pixels from RGBA rows (copied); null when the sizes do not
/// match the pixels.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba, int width, int height);

/// The size of an image of `width` × `height` pixels drawn within `box_width` × `box_height`:
/// its own when it fits, else scaled down in proportion (at least a pixel each way).
std::pair<int, int> size_within(int width, int height, int box_width, int box_height);

/// A new image of the RGBA rows scaled down to fit `box_width` × `box_height` (`size_within`), or
/// copied when it fits; null when the sizes do not match the pixels. Its cost depends on the size
/// made, not on the image's: the largest image takes a few milliseconds.
GdkPixbuf* pixbuf_within(std::span<const std::uint8_t> rgba, int width, int height, int box_width,
                         int box_height);

/// The image's pixels as RGBA rows without padding.
std::vector<std::uint8_t> rgba_of(GdkPixbuf* image);

/// Writes `image` as a PNG file at `path`; the error's description on failure.
std::optional<std::string> write_png(GdkPixbuf* image, const std::string& path);

/// A PNG file of the shell's own in a folder that was checked to be a directory; removed when the
/// object goes. It holds no descriptor, so a page's many icons cost the program none: the file is
/// removed by its path, and only while that path still names the very file written (its device
/// and inode), so whatever has been put at the path since is left alone.
class IconFile {
 public:
  /// Writes `image` as a new file `name` in `folder`, which must be a directory and not a
  /// symbolic link; a file of that name already there, or a link, is never written through. The
  /// failure's description otherwise; `exists` tells whether it was only the name that was taken.
  static std::variant<std::unique_ptr<IconFile>, std::string> write(GdkPixbuf* image,
                                                                    const std::string& folder,
                                                                    const std::string& name,
                                                                    bool* exists = nullptr);
  IconFile(const IconFile&) = delete;
  IconFile& operator=(const IconFile&) = delete;
  ~IconFile();

  /// The file's path, for the tray host, which reads it by path.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  IconFile(std::string path, dev_t device, ino_t inode)
      : path_(std::move(path)), device_(device), inode_(inode) {}

  std::string path_;
  dev_t device_;
  ino_t inode_;
};

/// Opens `folder` for writing files in it when it is a directory and not a symbolic link; the
/// descriptor, or the failure's description.
std::variant<int, std::string> open_folder(const std::string& folder);

}  // namespace tarnwick::gtk_shell
