// The image group: images made by the page from raw pixels, from an image file's bytes or from
// its path, read back as pixels and size; and the resources group, which closes any handle.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/descriptor.hpp"
#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/guard.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/impl.hpp"
#include "shell/image_format/image_format.hpp"

namespace tarnwick::gtk_shell::builtins {

ImageShare::ImageShare(ImageShare&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

ImageShare& ImageShare::operator=(ImageShare&& other) noexcept {
  // The share held so far goes back as `taken` goes.
  ImageShare taken(std::move(other));
  std::swap(budget_, taken.budget_);
  std::swap(bytes_, taken.bytes_);
  return *this;
}

ImageShare::~ImageShare() {
  if (budget_) budget_->used_.fetch_sub(bytes_);
}

std::optional<ImageShare> ImageBudget::take(std::size_t bytes) {
  std::size_t used = used_.load();
  do {
    if (bytes > max_image_bytes - used) return std::nullopt;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return ImageShare(shared_from_this(), bytes);
}

std::string ImageBudget::refusal(std::size_t bytes) const {
  return fmt::format(
      "the page's images and the image files being decoded may hold {} MiB in all, and {} of its "
      "bytes are taken: this image needs {} more (close an image to make room)",
      max_image_bytes / (1024 * 1024), used(), bytes);
}

namespace {

constexpr int max_side = 4096;
// The pixels answered as a JSON list of numbers: the answer is checked and copied on its way to
// the page on the main thread, and 2,048 × 2,048 pixels, 60 MB of text, held the window for
// seconds. This many bytes (512 × 512 pixels) take a fraction of a second, and are as many as a
// call of the page can bring as such a list.
constexpr std::size_t max_rgba_bytes = std::size_t{512} * 512 * 4;
// An image file of the largest side is rarely larger than this; reading it stays quick.
constexpr off_t max_file_size = 16 * 1024 * 1024;
// An icon file holds an image for each size and depth it is drawn at, a handful; the loader
// sorts its directory as it reads it, in a time that grows as the square of its entries: 40,000
// of them, a file of 641 KB, held the decoding thread for 10 seconds.
constexpr std::size_t max_ico_entries = 256;
// A JPEG file written progressively is drawn once for each of its scans, however small a scan
// is: an encoder writes ten or so, and a file may hold thousands.
constexpr std::size_t max_jpeg_scans = 100;
// Whatever else a file costs, the decoding thread gives it no more of its own time than this, so
// that an image asked for behind it waits no longer. Counted in the thread's own time: a machine
// busy with other work does not refuse an image that a quiet one decodes.
constexpr std::chrono::nanoseconds max_decode_time = std::chrono::seconds(1);
// The loader is given a file this much at a time (and a JPEG file one scan at a time), and the
// time it took is looked at in between: a piece this size is a fraction of the time of any file.
constexpr std::size_t piece_size = 16 * 1024;

// The entry of the resource an image is, beside its pixels: the tree's node with its links and
// the resource, which has the room of its largest kind, and the blocks of the allocator that
// hold them and the pixels. The image is charged for it with its pixels, so that images of a
// pixel cannot grow the program past the bound either.
static_assert(sizeof(std::pair<const std::uint32_t, Resource>) + 4 * sizeof(void*) +
                  4 * alignof(std::max_align_t) <=
              image_entry_bytes);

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

std::size_t pixel_bytes(int width, int height) {
  return static_cast<std::size_t>(std::max(width, 0)) * static_cast<std::size_t>(std::max(height, 0)) * 4;
}

// A share of `bytes`, or an ArgumentError naming the bound; on any thread.
ImageShare share_of(ImageBudget& budget, std::size_t bytes) {
  std::optional<ImageShare> share = budget.take(bytes);
  if (!share) throw ArgumentError(budget.refusal(bytes));
  return std::move(*share);
}

ImageShare share_of(GtkShell::Impl& impl, std::size_t bytes) {
  return share_of(*impl.builtin_state.image_budget, bytes);
}

int side_arg(const shell::ComponentCall& call, std::string_view key) {
  const std::uint32_t side = arg<std::uint32_t>(call, key);
  if (side == 0 || side > max_side)
    throw ArgumentError(fmt::format("argument {} must be from 1 to {}", key, max_side));
  return static_cast<int>(side);
}

void new_image(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const int width = side_arg(call, "width");
  const int height = side_arg(call, "height");
  const std::size_t needed = pixel_bytes(width, height);
  ImageShare share = share_of(impl, image_cost(needed));
  std::vector<std::uint8_t> rgba = bytes_arg(call, "rgba");
  if (rgba.size() != needed) {
    throw ArgumentError(
        fmt::format("{} × {} RGBA pixels take {} bytes, not {}", width, height, needed, rgba.size()));
  }
  resolve(call, add_resource(impl, Image{width, height, std::move(rgba), std::move(share)}));
}

std::string too_large_text() { return fmt::format("an image may be at most {} pixels a side", max_side); }

// What a loader's signals have told of the image it decodes.
struct Decoding {
  std::shared_ptr<ImageBudget> budget;
  /// Why the image was refused before its pixels were made; empty while it is not.
  std::string refusal;
  /// The share of the pixels, taken before they are made.
  ImageShare pixels;
  bool pixels_made = false;
};

// Whether the image of this size may have its pixels made; why not is kept.
bool admit(Decoding& decoding, int width, int height) {
  if (width > max_side || height > max_side) {
    decoding.refusal = too_large_text();
    return false;
  }
  const std::size_t cost = image_cost(pixel_bytes(width, height));
  std::optional<ImageShare> share = decoding.budget->take(cost);
  if (!share) {
    decoding.refusal = decoding.budget->refusal(cost);
    return false;
  }
  decoding.pixels = std::move(*share);
  return true;
}

// The loader tells the image's size before it makes the pixels: one too large, or one for whose
// pixels the bound has no room, is stopped there, by asking for no pixels at all, which every
// loader takes as the end.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  bool admitted = false;
  guard_callback("the size of an image",
                 [&] { admitted = admit(*static_cast<Decoding*>(data), width, height); });
  if (!admitted) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

void on_area_prepared(GdkPixbufLoader*, gpointer data) { static_cast<Decoding*>(data)->pixels_made = true; }

using Pieces = std::vector<std::span<const std::uint8_t>>;

// What the loader of `format` is given of a file, in pieces of at most `piece_size` bytes; or why
// it is given nothing: what the loader may take of time and memory is bounded before it sees it.
std::variant<Pieces, std::string> pieces_of(image_format::Format format,
                                            std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> given = {bytes};
  switch (format) {
    case image_format::Format::gif: {
      // A GIF's loader decodes every frame it is given as it comes and keeps a record of each,
      // and the program keeps only the first: 100,000 frames of a pixel, a file of 2.3 MB, held
      // the decoding thread for 47 seconds, a time that grows as the square of their number. Nor
      // is a frame held to the size of the canvas, the only size the loader tells before it
      // decodes: a frame of 16,384 × 16,384 pixels over a canvas of one took a byte for each of
      // its pixels while it was decoded. So the loader is given no byte past the first image,
      // whose size is checked first. A file that ends before its first image does, or holds a
      // block of no known kind ahead of it, has no size to check and nothing the loader could
      // finish: it is refused before the loader sees it.
      const image_format::GifStart start = image_format::gif_start(bytes);
      if (!start.whole) return std::string("not an image: the GIF file has no whole first image");
      if (start.frame_width > max_side || start.frame_height > max_side) return too_large_text();
      given = {bytes.first(start.size), {&image_format::gif_trailer, 1}};
      break;
    }
    case image_format::Format::png: {
      // The loader inflates each compressed text and keeps it, up to a thousand of them: 40
      // chunks of 7.7 KB, in a file of a pixel, took 600 MiB. It is given only the chunks that
      // the pixels are made from.
      const image_format::PngChunks chunks = image_format::png_chunks(bytes);
      if (!chunks.whole)
        return std::string(
            "not an image: the PNG file is not a whole run of chunks from its header to its end");
      given.clear();
      for (const image_format::Part& part : chunks.parts)
        given.push_back(bytes.subspan(part.offset, part.size));
      break;
    }
    case image_format::Format::ico: {
      const std::size_t entries = image_format::ico_entries(bytes);
      if (entries > max_ico_entries)
        return fmt::format("an icon file may hold at most {} images, and this one holds {}", max_ico_entries,
                           entries);
      break;
    }
    case image_format::Format::jpeg: {
      const std::vector<std::size_t> scans = image_format::jpeg_scans(bytes, max_jpeg_scans);
      if (scans.size() > max_jpeg_scans)
        return fmt::format("a JPEG file may be drawn in at most {} scans, and this one has more",
                           max_jpeg_scans);
      given.clear();
      std::size_t from = 0;
      for (const std::size_t scan : scans) {
        given.push_back(bytes.subspan(from, scan - from));
        from = scan;
      }
      given.push_back(bytes.subspan(from));
      break;
    }
    case image_format::Format::bmp:
      break;
  }
  Pieces pieces;
  for (const auto& part : given) {
    for (std::size_t at = 0; at < part.size(); at += piece_size)
      pieces.push_back(part.subspan(at, std::min(piece_size, part.size() - at)));
  }
  return pieces;
}

std::chrono::nanoseconds thread_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Gives the loader the pieces while the file has not had its time; why not is kept.
bool write_pieces(GdkPixbufLoader* loader, const Pieces& pieces, Decoding& decoding, GError** error) {
  const std::chrono::nanoseconds end = thread_time() + max_decode_time;
  for (const auto& piece : pieces) {
    if (thread_time() > end) {
      decoding.refusal = "an image file may take at most a second to decode, and this one takes longer";
      return false;
    }
    if (gdk_pixbuf_loader_write(loader, piece.data(), piece.size(), error) == FALSE) return false;
  }
  return true;
}

// An image decoded from a file's bytes, or why it cannot be.
std::variant<GdkPixbuf*, std::string> decode(std::span<const std::uint8_t> bytes, Decoding& decoding) {
  // Left to guess the format, the loader would draw a vector one too: the format is told from the
  // first bytes, and the loader made for it.
  const std::optional<image_format::Format> format = image_format::format_of(bytes);
  if (!format) return std::string("not an image: only PNG, JPEG, GIF, BMP and ICO files are read");
  const char* type = image_format::loader_name(*format);
  auto given = pieces_of(*format, bytes);
  if (auto* failure = std::get_if<std::string>(&given)) return std::move(*failure);
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (loader == nullptr) {
    std::string failure =
        fmt::format("cannot read {} images: {}", type, error != nullptr ? error->message : "");
    g_clear_error(&error);
    return failure;
  }
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &decoding);
  g_signal_connect(loader, "area-prepared", G_CALLBACK(on_area_prepared), &decoding);
  const bool read = write_pieces(loader, std::get<Pieces>(given), decoding, &error) &&
                    gdk_pixbuf_loader_close(loader, &error) != FALSE;
  GdkPixbuf* image = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image != nullptr) g_object_ref(image);
  if (!read) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  // A loader that made the pixels although it was asked for none is held to the bound as well.
  if (image != nullptr && (gdk_pixbuf_get_width(image) > max_side || gdk_pixbuf_get_height(image) > max_side))
    decoding.refusal = too_large_text();
  const bool refused = !decoding.refusal.empty();
  std::variant<GdkPixbuf*, std::string> result = image;
  if (refused) {
    result = decoding.refusal;
  } else if (image == nullptr) {
    result = fmt::format("not an image: {}", error != nullptr ? error->message : "unknown format");
  }
  if (refused && image != nullptr) g_object_unref(image);
  g_clear_error(&error);
  return result;
}

// The pixels of an image file's bytes, or why there are none.
std::variant<Image, std::string> image_of(std::span<const std::uint8_t> bytes, Decoding& decoding) {
  auto decoded = decode(bytes, decoding);
  if (auto* failure = std::get_if<std::string>(&decoded)) return std::move(*failure);
  const std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> pixels(std::get<GdkPixbuf*>(decoded),
                                                                     g_object_unref);
  const int width = gdk_pixbuf_get_width(pixels.get());
  const int height = gdk_pixbuf_get_height(pixels.get());
  // A loader that told no size before its pixels, or another one, has its share taken now.
  if (decoding.pixels.bytes() != image_cost(pixel_bytes(width, height))) {
    decoding.pixels = ImageShare();
    if (!admit(decoding, width, height)) return decoding.refusal;
  }
  return Image{width, height, rgba_of(pixels.get()), std::move(decoding.pixels)};
}

// Images are decoded on a thread of their own, one at a time, and the answer is posted back to
// the main thread; the bounds on what the loader is given, and on its time, keep the wait of an
// image behind another short.
asio::thread_pool& decoder() {
  static asio::thread_pool pool(1);
  return pool;
}

// Where a decode's answer goes: the page that asked, through the main thread.
struct Asker {
  GtkShell::Impl* impl;
  std::shared_ptr<MainQueue> queue;
  shell::Respond respond;
  std::shared_ptr<ImageBudget> budget;
  /// The document that asked: one decoded after another has come is dropped.
  std::uint64_t page;
};

Asker asker_of(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  return {&impl, impl.queue, call.respond, impl.builtin_state.image_budget, impl.page_generation.load()};
}

// The file's bytes hold their share of the bound from the call until the decoding is over, and the
// pixels theirs from before they are made until the image is closed. An image is the page's that
// asked for it: one decoded after another document has come is dropped, its share given back.
void decode_later(Asker asker, std::vector<std::uint8_t> bytes, std::shared_ptr<ImageShare> waiting) {
  asio::post(decoder(), [asker = std::move(asker), bytes = std::move(bytes), waiting]() mutable {
    try {
      Decoding decoding{asker.budget, {}, {}, false};
      auto made = std::make_shared<std::variant<Image, std::string>>(image_of(bytes, decoding));
      // The file, its share and that of pixels refused go before the answer, which the page may
      // follow with another call at once.
      std::vector<std::uint8_t>().swap(bytes);
      waiting.reset();
      decoding.pixels = ImageShare();
      const GtkShell::ImageDecode record{std::this_thread::get_id(), decoding.pixels_made};
      // The shell closes its queue before it goes, and with it drops this answer.
      asker.queue->post([impl = asker.impl, respond = asker.respond, made, record, page = asker.page] {
        impl->builtin_state.last_decode = record;
        if (impl->page_generation.load() != page) {
          *made = std::string();
          respond(false, shell::to_json_text("the page that asked for the image has gone"));
        } else if (auto* failure = std::get_if<std::string>(made.get())) {
          respond(false, shell::to_json_text(*failure));
        } else {
          respond(true, shell::to_json_text(add_resource(*impl, std::move(std::get<Image>(*made)))));
        }
      });
    } catch (const std::exception& error) {
      asker.respond(false, shell::to_json_text(fmt::format("cannot decode the image: {}", error.what())));
    }
  });
}

void from_bytes(GtkShell::Impl& impl, shell::ComponentCall& call) {
  std::vector<std::uint8_t> bytes = bytes_arg(call, "bytes");
  auto waiting = std::make_shared<ImageShare>(share_of(impl, image_cost(bytes.size())));
  decode_later(asker_of(impl, call), std::move(bytes), std::move(waiting));
}

// Files are opened and read on a thread of their own, so that a slow or hung file system holds
// neither the window nor the images being decoded.
asio::thread_pool& reader() {
  static asio::thread_pool pool(1);
  return pool;
}

// The bytes of the regular file at `path`, with their share of the bound, taken before they are
// read. Opened without waiting, so that a FIFO or a device cannot hold the reader; and never
// through a symbolic link at the end of the path.
std::pair<std::vector<std::uint8_t>, std::shared_ptr<ImageShare>> file_bytes(const std::string& path,
                                                                             ImageBudget& budget) {
  const platform::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) throw ArgumentError(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    throw ArgumentError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
  if (!S_ISREG(status.st_mode)) throw ArgumentError(fmt::format("{} is not a regular file", path));
  if (status.st_size > max_file_size)
    throw ArgumentError(
        fmt::format("{} is larger than an image file may be ({} bytes)", path, max_file_size));
  auto share =
      std::make_shared<ImageShare>(share_of(budget, image_cost(static_cast<std::size_t>(status.st_size))));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw ArgumentError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return {std::move(bytes), std::move(share)};
}

void from_path(GtkShell::Impl& impl, shell::ComponentCall& call) {
  asio::post(reader(), [asker = asker_of(impl, call), path = path_arg(call, "path")]() mutable {
    try {
      auto [bytes, waiting] = file_bytes(path, *asker.budget);
      decode_later(std::move(asker), std::move(bytes), std::move(waiting));
    } catch (const std::exception& error) {
      asker.respond(false, shell::to_json_text(error.what()));
    }
  });
}

// The pixels as a JSON list written straight out: a list of millions of JSON values, and its
// text written from them, took seconds.
std::string byte_list_text(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (const std::uint8_t byte : bytes) {
    if (byte >= 100) text += static_cast<char>('0' + byte / 100);
    if (byte >= 10) text += static_cast<char>('0' + byte / 10 % 10);
    text += static_cast<char>('0' + byte % 10);
    text += ',';
  }
  if (text.back() == ',') text.pop_back();
  text += ']';
  return text;
}

void rgba(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const Image& image = resource<Image>(impl, arg<std::uint32_t>(call, "rid"));
  if (image.rgba.size() > max_rgba_bytes) {
    throw ArgumentError(
        fmt::format("the pixels of an image are answered up to {} bytes (512 × 512 pixels), "
                    "and this one of {} × {} has {}",
                    max_rgba_bytes, image.width, image.height, image.rgba.size()));
  }
  call.respond(true, byte_list_text(image.rgba));
}

void size(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const Image& image = resource<Image>(impl, arg<std::uint32_t>(call, "rid"));
  resolve(call, {{"width", image.width}, {"height", image.height}});
}

// An item's icon is drawn at most as large as the menus' icons, so it keeps no more pixels than
// that: kept whole, an image of the largest side held another 64 MiB for each item it was given to.
std::pair<int, int> menu_icon_size(const Image& image) {
  int width = 0;
  int height = 0;
  gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &width, &height);
  return size_within(image.width, image.height, width, height);
}

std::size_t menu_icon_bytes(const Image& image) {
  const auto [width, height] = menu_icon_size(image);
  return pixel_bytes(width, height);
}

// Scaled from the image's own pixels, at a cost that follows the icon's size: a filter over the
// whole of the largest image held the main thread for over a hundred milliseconds an item.
GdkPixbuf* menu_icon_of(const Image& image) {
  const auto [width, height] = menu_icon_size(image);
  return pixbuf_within(image.rgba, image.width, image.height, width, height);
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
  const auto share = std::make_shared<ImageShare>(share_of(impl, menu_icon_bytes(*image)));
  GdkPixbuf* icon = menu_icon_of(*image);
  if (icon == nullptr) throw ArgumentError(fmt::format("cannot make an icon of resource {}", rid));
  return {icon, [share](GdkPixbuf* pixels) { g_object_unref(pixels); }};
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

namespace tarnwick::gtk_shell {

// Defined beside what it tells.
GtkShell::ImageDecode GtkShell::last_image_decode() const { return impl_->builtin_state.last_decode; }

}  // namespace tarnwick::gtk_shell
