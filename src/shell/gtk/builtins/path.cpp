// The path group: the well-known directories of this user and this application, and the text
// operations on paths (lexical: nothing here touches the file system but the current directory).

#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/paths.hpp"
#include "shell/gtk/builtins/builtins.hpp"
#include "shell/gtk/impl.hpp"

namespace tarnwick::gtk_shell::builtins {
namespace {

namespace fs = std::filesystem;

// AppLog is this folder below the application's data folder, the same one that AppData and
// AppLocalData answer.
constexpr std::string_view logs_folder = "logs";

// A null or empty answer from GLib, such as a special directory the user has not set, becomes
// none, so the command rejects instead of resolving to an empty path.
std::optional<fs::path> path_of(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  return fs::path(text);
}

std::optional<fs::path> special(GUserDirectory directory) {
  return path_of(g_get_user_special_dir(directory));
}

// The folder of the running program, read from the link /proc/self/exe; when the link cannot be
// read, Resource is answered as not known on this system.
std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self.parent_path();
}

// A missing base stays missing, so the child is never joined onto nothing to give a relative path.
std::optional<fs::path> joined(std::optional<fs::path> base, std::string_view child) {
  if (!base) return std::nullopt;
  return *base / child;
}

// The application's own folders follow the same rule as the data directory of the program:
// the user's folder of that kind joined with the identifier.
std::optional<fs::path> directory(GtkShell::Impl& impl, std::string_view name) {
  const std::string& id = impl.manifest.identifier;
  const auto data = path_of(g_get_user_data_dir());
  const auto config = path_of(g_get_user_config_dir());
  const auto cache = path_of(g_get_user_cache_dir());
  const auto app_data = joined(platform::roaming_data_folder(), id);
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Cache") return cache;
  if (name == "Config") return config;
  if (name == "Data" || name == "LocalData") return data;
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "Home") return path_of(g_get_home_dir());
  if (name == "Temp") return path_of(g_get_tmp_dir());
  if (name == "Runtime") return path_of(g_get_user_runtime_dir());
  if (name == "Font") return joined(data, "fonts");
  // Executable is the user's own folder of programs below home: a home of /home/u gives
  // /home/u/.local/bin.
  if (name == "Executable") return joined(path_of(g_get_home_dir()), ".local/bin");
  if (name == "Resource") return executable_dir();
  if (name == "AppData" || name == "AppLocalData") return app_data;
  if (name == "AppConfig") return joined(config, id);
  if (name == "AppCache") return joined(cache, id);
  if (name == "AppLog") return joined(app_data, logs_folder);
  // An unknown name is an argument error, while a known directory that this system lacks comes
  // back as none and is rejected by resolve_directory.
  throw ArgumentError(fmt::format("unknown directory {}", name));
}

// Each element must be a text and pass check_path under the name paths; the first that fails
// throws, so the list is taken whole or not at all.
std::vector<std::string> paths_arg(const shell::ComponentCall& call) {
  const nlohmann::json paths = arg<nlohmann::json>(call, "paths");
  if (!paths.is_array()) throw ArgumentError("argument paths must be a list of texts");
  std::vector<std::string> texts;
  for (const auto& path : paths) {
    if (!path.is_string()) throw ArgumentError("argument paths must be a list of texts");
    check_path(texts.emplace_back(path.get<std::string>()), "paths");
  }
  return texts;
}

// "a/b/../c/" → "a/c": no trailing separator but for the root, "." for nothing at all.
std::string normal(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

// A path below a directory, as written relative to it: one that is absolute, or that climbs
// above it once its "x/.." are taken out, would name a place outside it.
const std::string& below(const std::string& child) {
  const fs::path path = fs::path(child).lexically_normal();
  if (path.has_root_path())
    throw ArgumentError("argument path must be relative: it names a place below the directory");
  // Once normalized, only a leading ".." can climb: "a/../../b" becomes "../b" and is refused,
  // while "a/../b" becomes "b" and passes.
  if (!path.empty() && *path.begin() == "..")
    throw ArgumentError("argument path must stay below the directory: it climbs above it with ..");
  // The child is returned as written; normal() later normalizes the directory and the child joined
  // together.
  return child;
}

void resolve_directory(GtkShell::Impl& impl, shell::ComponentCall& call) {
  const auto base = directory(impl, arg<std::string>(call, "directory"));
  if (!base) {
    reject(call, "this directory is not known on this system");
    return;
  }
  // Without a path argument, or with an empty one, the directory itself is resolved.
  const std::string child = optional_arg(call, "path") != nullptr ? path_arg(call, "path") : std::string();
  resolve(call, normal(child.empty() ? *base : *base / below(child)));
}

void resolve_paths(GtkShell::Impl&, shell::ComponentCall& call) {
  std::error_code error;
  fs::path result = fs::current_path(error);
  // Each path is joined onto the current directory in turn; an absolute one replaces everything
  // before it, as operator/= does, so ["a", "/b", "c"] gives "/b/c".
  for (const std::string& path : paths_arg(call)) result /= path;
  resolve(call, normal(result));
}

void normalize(GtkShell::Impl&, shell::ComponentCall& call) {
  const std::string path = path_arg(call, "path");
  resolve(call, path.empty() ? std::string(".") : normal(path));
}

void join(GtkShell::Impl&, shell::ComponentCall& call) {
  fs::path result;
  // Joined from nothing rather than from the current directory, so ["a", "../b"] gives "b".
  for (const std::string& path : paths_arg(call)) result /= path;
  resolve(call, normal(result));
}

void dirname(GtkShell::Impl&, shell::ComponentCall& call) {
  const fs::path path(normal(path_arg(call, "path")));
  // "a/b" gives "a"; a path with no relative part, such as "/", is its own parent, and a bare
  // name's empty parent is answered as ".".
  const fs::path parent = path.has_relative_path() ? path.parent_path() : path;
  resolve(call, parent.empty() ? std::string(".") : parent.string());
}

void extname(GtkShell::Impl&, shell::ComponentCall& call) {
  const fs::path path(normal(path_arg(call, "path")));
  // Taken from the last part after normalizing: "a.tar.gz" gives "gz" without its dot, while
  // ".bashrc" has none, because a leading dot does not start an extension.
  const std::string extension = path.filename().extension().string();
  if (extension.empty()) {
    reject(call, "the path has no extension");
    return;
  }
  resolve(call, extension.substr(1));
}

void basename(GtkShell::Impl&, shell::ComponentCall& call) {
  const fs::path path(normal(path_arg(call, "path")));
  std::string name = path.filename().string();
  const std::string ext = arg_or<std::string>(call, "ext", "");
  // The suffix is cut only from a longer name: "a.txt" with ".txt" gives "a", but ".txt" with
  // ".txt" stays whole.
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
  resolve(call, name);
}

void is_absolute(GtkShell::Impl&, shell::ComponentCall& call) {
  // Judged on the text as given, without normalizing it.
  resolve(call, fs::path(path_arg(call, "path")).is_absolute());
}

}  // namespace

void add_path_commands(Table& table) {
  // The page's command "resolve" runs resolve_paths, which is not the resolve that answers a call.
  add_group(table, "path",
            {
                {"resolve_directory", resolve_directory},
                {"resolve", resolve_paths},
                {"normalize", normalize},
                {"join", join},
                {"dirname", dirname},
                {"extname", extname},
                {"basename", basename},
                {"is_absolute", is_absolute},
            });
}

}  // namespace tarnwick::gtk_shell::builtins
