// The tray group: tray icons the page makes beside the program's own, each with an id, an image
// (an image resource, written at the size a tray shows as a PNG file for the tray host), a menu
// of the menu group, a tooltip and a title. AppIndicator always opens the menu on a click and has
// no template images; those settings are kept and answered, and change nothing here.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

// Each tray icon of the page is an item on the session bus with a menu of its own to make and
// export again whenever a menu it shows changes.
constexpr std::size_t max_page_trays = 32;

std::size_t page_trays(const GtkShell::Impl& impl) {
  return static_cast<std::size_t>(
      std::count_if(impl.builtin_state.resources.begin(), impl.builtin_state.resources.end(),
                    [](const auto& entry) { return std::holds_alternative<PageTray>(entry.second); }));
}

std::optional<std::uint32_t> rid_in(const nlohmann::json* reference) {
  if (reference == nullptr) return std::nullopt;
  return rid_of(*reference);
}

// At most this many of the id's bytes name the file; the counter beside them keeps every name
// unique, and a long id still leaves the name well within the file system's limit.
constexpr std::size_t id_bytes_in_name = 32;

// The tray's id in hexadecimal: the page chooses the id, and as part of a file name it could
// name another directory ("../x", "a/b").
std::string file_name_part(const std::string& id) {
  std::string hex;
  for (const unsigned char byte : std::string_view(id).substr(0, id_bytes_in_name))
    hex += fmt::format("{:02x}", byte);
  return hex;
}

// A name already taken in the folder (left by a run that ended abruptly, or put there on purpose)
// is passed over for the next, so many times at most.
constexpr int icon_name_attempts = 64;

// A tray icon is kept at most as large as a tray shows one: the desktops' panels draw them at 16
// to 64 pixels, twice that on a screen of double density. Written whole, the largest image held
// the main thread for a second to make its PNG, which the tray host then read and scaled down.
constexpr int tray_icon_side = 128;
// Each folder of the page's that holds an icon stays in GTK's icon search path for the rest of the
// process, and each that the program made is a folder on the user's disk: a page that named a new
// one at every call would grow both without end. One for each tray the page may have is plenty.
constexpr std::size_t max_icon_folders = 32;

// A file name of its own for each image: the tray host caches icons by name.
std::unique_ptr<IconFile> icon_file(GtkShell::Impl& impl, const PageTray& tray, std::uint32_t image_rid) {
  const Image& image = resource<Image>(impl, image_rid);
  const std::string dir = tray.icon_dir.empty() ? impl.tray_icon_dir() : tray.icon_dir;
  if (dir.empty()) throw ArgumentError("no directory for the tray's icon files");
  GdkPixbuf* pixels = pixbuf_within(image.rgba, image.width, image.height, tray_icon_side, tray_icon_side);
  if (pixels == nullptr)
    throw ArgumentError(fmt::format("cannot make a tray icon of resource {}", image_rid));
  std::variant<std::unique_ptr<IconFile>, std::string> written;
  bool taken = true;
  for (int attempt = 0; taken && attempt < icon_name_attempts; ++attempt) {
    taken = false;
    written = IconFile::write(
        pixels, dir, fmt::format("{}-{}.png", file_name_part(tray.id), impl.builtin_state.next_icon++),
        &taken);
  }
  g_object_unref(pixels);
  if (auto* failure = std::get_if<std::string>(&written)) throw ArgumentError(*failure);
  return std::move(std::get<std::unique_ptr<IconFile>>(written));
}

// The folder the page names for a tray's icon files. The icons are written only in a directory
// of the page's choosing that is there already, or whose parent is: a tree is not made on the
// page's word, nor a path followed that is relative to wherever the program was started or that
// climbs with "..". None (empty): the shell's own folder. Only checked here; `MadeFolder` makes it
// once every other check of the call has passed.
std::string icon_folder(GtkShell::Impl& impl, const std::string& path, std::string_view key) {
  if (path.empty()) return path;
  const auto& named = impl.builtin_state.icon_folders;
  if (!named.contains(path) && named.size() >= max_icon_folders)
    throw ArgumentError(
        fmt::format("The page can name at most {} folders for tray icons.", max_icon_folders));
  check_path(path, key);
  const std::filesystem::path folder(path);
  if (!folder.is_absolute()) throw ArgumentError(fmt::format("argument {} must be an absolute path", key));
  for (const auto& part : folder) {
    if (part == "..") throw ArgumentError(fmt::format("argument {} must not climb with ..", key));
  }
  return path;
}

// The last folder of a checked icon folder, made for the owner alone when it is not there yet,
// and taken away again (while still empty) unless the call that made it goes through: a call
// that is refused leaves nothing made.
class MadeFolder {
 public:
  explicit MadeFolder(const std::string& path) {
    if (path.empty()) return;
    if (::mkdir(path.c_str(), 0700) == 0) {
      made_ = path;
    } else if (errno != EEXIST) {
      throw ArgumentError(errno == ENOENT
                              ? fmt::format("cannot make {}: its parent must be a directory", path)
                              : fmt::format("cannot make {}: {}", path, std::strerror(errno)));
    }
    auto opened = open_folder(path);
    if (auto* failure = std::get_if<std::string>(&opened)) {
      take_away();
      throw ArgumentError(*failure);
    }
    ::close(std::get<int>(opened));
  }
  MadeFolder(const MadeFolder&) = delete;
  MadeFolder& operator=(const MadeFolder&) = delete;
  ~MadeFolder() { take_away(); }

  /// The call went through: the folder stays, and is counted among the page's; one that was made
  /// is taken away again once no tray uses it.
  void keep(GtkShell::Impl& impl, const std::string& path) {
    if (path.empty()) return;
    impl.builtin_state.icon_folders.insert(path);
    if (!made_.empty()) impl.builtin_state.made_icon_folders.insert(made_);
    made_.clear();
  }

 private:
  void take_away() {
    if (!made_.empty()) ::rmdir(made_.c_str());
  }

  std::string made_;
};

PageTray& tray_arg(GtkShell::Impl& impl, const shell::ComponentCall& call) {
  return resource<PageTray>(impl, arg<std::uint32_t>(call, "rid"));
}

std::optional<std::uint32_t> find_tray(GtkShell::Impl& impl, const std::string& id) {
  for (auto& [rid, value] : impl.builtin_state.resources) {
    if (const auto* tray = std::get_if<PageTray>(&value); tray != nullptr && tray->id == id) return rid;
  }
  return std::nullopt;
}

// The menu is made whole before the tray shows it and before it is recorded: one that cannot be
// made changes nothing.
GtkMenu* menu_for_tray(GtkShell::Impl& impl, std::optional<std::uint32_t> menu) {
  if (!menu) return GTK_MENU(gtk_menu_new());
  check_tray_menu(impl, *menu);
  return GTK_MENU(gtk_menu_of(impl, *menu));
}

void new_tray(GtkShell::Impl& impl, shell::ComponentCall& call) {
  if (page_trays(impl) >= max_page_trays)
    throw ArgumentError(fmt::format("The page can have at most {} tray icons.", max_page_trays));
  const nlohmann::json* given = optional_arg(call, "options");
  const nlohmann::json options = given != nullptr && given->is_object() ? *given : nlohmann::json::object();
  const shell::ComponentCall settings{call.name, options, call.respond, call.open_channel};
  const std::string id = arg_or<std::string>(settings, "id", fmt::format("tray-{}", next_resource_id(impl)));
  if (find_tray(impl, id)) throw ArgumentError(fmt::format("a tray icon {} exists already", id));
  const std::string folder =
      icon_folder(impl, arg_or<std::string>(settings, "tempDirPath", ""), "tempDirPath");
  const bool menu_on_left_click =
      arg_or<bool>(settings, "showMenuOnLeftClick", arg_or<bool>(settings, "menuOnLeftClick", true));
  const auto menu = rid_in(optional_arg(settings, "menu"));
  if (menu) check_tray_menu(impl, *menu);
  const auto icon = rid_in(optional_arg(settings, "icon"));
  if (icon) resource<Image>(impl, *icon);
  const std::string tooltip =
      text_arg_or(settings, "tooltip", max_tooltip_length, impl.manifest.product_name);
  const std::string title = text_arg_or(settings, "title", max_line_length, "");
  // Everything the page gave is checked: from here on the call makes things. The folder is made
  // before the tray, which holds the icon file in it, so that the tray goes first when refused.
  MadeFolder made_folder(folder);
  PageTray tray;
  tray.id = id;
  tray.icon_dir = folder;
  tray.menu_on_left_click = menu_on_left_click;
  if (icon) tray.icon_file = icon_file(impl, tray, *icon);
  auto made = Tray::create(fmt::format("{}.{}", impl.manifest.identifier, tray.id), tooltip,
                           tray.icon_file ? tray.icon_file->path() : std::string());
  if (auto* failure = std::get_if<std::string>(&made)) {
    reject(call, *failure);
    return;
  }
  tray.tray = std::move(std::get<std::unique_ptr<Tray>>(made));
  tray.tray->set_label(title);
  if (menu) tray.tray->set_menu(menu_for_tray(impl, menu));
  made_folder.keep(impl, folder);
  const std::uint32_t rid = add_resource(impl, std::move(tray));
  record_tray_menu(impl, rid, menu);
  resolve(call, {rid, id});
}

void get_by_id(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const auto rid = find_tray(impl, arg<std::string>(call, "id"));
  resolve(call, rid ? nlohmann::json(*rid) : nlohmann::json(nullptr));
}

void remove_by_id(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const auto rid = find_tray(impl, arg<std::string>(call, "id"));
  if (rid) close_resource(impl, *rid);
  resolve(call, nullptr);
}

void set_icon(GtkShell::Impl& impl, shell::ComponentCall& call) {
  PageTray& tray = tray_arg(impl, call);
  const auto icon = rid_in(optional_arg(call, "icon"));
  std::unique_ptr<IconFile> file = icon ? icon_file(impl, tray, *icon) : nullptr;
  tray.tray->set_icon(file ? file->path() : std::string());
  // The file of the icon that was shown goes once the tray shows the new one.
  tray.icon_file = std::move(file);
  tidy_icon_folders(impl);
  resolve(call, nullptr);
}

void set_menu(GtkShell::Impl& impl, shell::ComponentCall& call) {
  PageTray& tray = tray_arg(impl, call);
  const auto menu = rid_in(optional_arg(call, "menu"));
  tray.tray->set_menu(menu_for_tray(impl, menu));
  record_tray_menu(impl, arg<std::uint32_t>(call, "rid"), menu);
  resolve(call, nullptr);
}

void set_tooltip(GtkShell::Impl& impl, shell::ComponentCall& call) {
  tray_arg(impl, call).tray->set_title(text_arg_or(call, "tooltip", max_tooltip_length, ""));
  resolve(call, nullptr);
}

void set_title(GtkShell::Impl& impl, shell::ComponentCall& call) {
  tray_arg(impl, call).tray->set_label(text_arg_or(call, "title", max_line_length, ""));
  resolve(call, nullptr);
}

void set_visible(GtkShell::Impl& impl, shell::ComponentCall& call) {
  tray_arg(impl, call).tray->set_visible(arg<bool>(call, "visible"));
  resolve(call, nullptr);
}

void set_temp_dir_path(GtkShell::Impl& impl, shell::ComponentCall& call) {
  PageTray& tray = tray_arg(impl, call);
  const std::string folder = icon_folder(impl, arg_or<std::string>(call, "path", ""), "path");
  MadeFolder(folder).keep(impl, folder);
  tray.icon_dir = folder;
  tidy_icon_folders(impl);
  resolve(call, nullptr);
}

void set_icon_as_template(GtkShell::Impl& impl, shell::ComponentCall& call) {
  tray_arg(impl, call);
  arg<bool>(call, "asTemplate");
  resolve(call, nullptr);
}

void set_show_menu_on_left_click(GtkShell::Impl& impl, shell::ComponentCall& call) {
  tray_arg(impl, call).menu_on_left_click = arg<bool>(call, "onLeft");
  resolve(call, nullptr);
}

}  // namespace

void remove_tray_icon_files(GtkShell::Impl& impl) {
  for (auto& [rid, value] : impl.builtin_state.resources) {
    if (auto* tray = std::get_if<PageTray>(&value)) tray->icon_file.reset();
  }
  // Empty now, unless something else was put in them, which stays with them.
  for (const std::string& folder : impl.builtin_state.made_icon_folders) ::rmdir(folder.c_str());
  impl.builtin_state.made_icon_folders.clear();
}

void tidy_icon_folders(GtkShell::Impl& impl) {
  std::set<std::string> used;
  for (const auto& [rid, value] : impl.builtin_state.resources) {
    const auto* tray = std::get_if<PageTray>(&value);
    if (tray == nullptr) continue;
    used.insert(tray->icon_dir);
    if (tray->icon_file) used.insert(std::filesystem::path(tray->icon_file->path()).parent_path().string());
  }
  // A folder that something else was put in stays, and is tried again at the next tidying.
  std::erase_if(impl.builtin_state.made_icon_folders, [&](const std::string& folder) {
    return !used.contains(folder) && (::rmdir(folder.c_str()) == 0 || errno == ENOENT);
  });
}

void add_tray_commands(Table& table) {
  add_group(table, "tray",
            {
                {"new", new_tray},
                {"get_by_id", get_by_id},
                {"remove_by_id", remove_by_id},
                {"set_icon", set_icon},
                {"set_icon_as_template", set_icon_as_template},
                {"set_menu", set_menu},
                {"set_title", set_title},
                {"set_tooltip", set_tooltip},
                {"set_visible", set_visible},
                {"set_temp_dir_path", set_temp_dir_path},
                {"set_show_menu_on_left_click", set_show_menu_on_left_click},
                {"set_menu_on_left_click", set_show_menu_on_left_click},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
