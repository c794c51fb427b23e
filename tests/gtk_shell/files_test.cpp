// The files the page's calls reach: the folders and files of its tray icons, the paths it has
// resolved and the image files it reads, each call made as a careless or hostile page would.

#include <algorithm>
#include <bit>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.hpp"
#include "support/temp_dir.hpp"

namespace tarnwick::gtk_shell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view victim_text = "a file of the user's\n";

// The regular files below `folder`, however deep.
std::vector<fs::path> files_below(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->is_regular_file() && !entry->is_symlink()) files.push_back(entry->path());
  }
  return files;
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a case works in: a scratch folder with a victim file of the user's beside it, an image
// for the icons, a tray made without one and a menu too large for a tray to show.
struct Place {
  fs::path root;
  fs::path victim;
  json icon;
  json tray;
  json large_menu;
};

struct Call {
  std::string name;
  std::function<json(const Place&)> args;
  int times = 1;
};

struct FileCase {
  std::string title;
  /// Made before the shell starts.
  std::function<void(const Place&)> prepare;
  /// Every call but the last must succeed; the last one's answer is checked.
  std::vector<Call> calls;
  /// The last call's rejection; none: it must succeed.
  std::function<std::string(const Place&)> refusal;
  /// The files while the shell still runs, and once it has ended.
  std::function<void(const Place&)> during;
  std::function<void(const Place&)> after;
};

json resolved(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json rejected(json error) { return {{"ok", false}, {"error", std::move(error)}}; }

// A case's title as a test's name: its letters and digits.
std::string test_name(const std::string& title) {
  std::string name;
  for (const char letter : title)
    if (std::isalnum(static_cast<unsigned char>(letter))) name += letter;
  return name;
}

void nothing(const Place&) {}

std::function<std::string(const Place&)> refused(std::string text) {
  return [text = std::move(text)](const Place&) { return text; };
}

constexpr auto not_a_folder = " must be a directory, and is a symbolic link or another kind of file";

std::string with_nul(const fs::path& path) { return path.string() + std::string(1, '\0'); }

Call new_tray_in(std::function<std::string(const Place&)> folder) {
  return {"plugin:tray|new", [folder = std::move(folder)](const Place& place) {
            return json{{"options", {{"id", "page"}, {"icon", place.icon}, {"tempDirPath", folder(place)}}}};
          }};
}

// A new tray with its icon files in the folder icons, and `options` besides.
Call new_tray_in_icons(std::function<json(const Place&)> options) {
  return {
      "plugin:tray|new", [options = std::move(options)](const Place& place) {
        json given = {{"id", "page"}, {"icon", place.icon}, {"tempDirPath", (place.root / "icons").string()}};
        given.update(options(place));
        return json{{"options", given}};
      }};
}

Call temp_dir_of_tray(std::function<std::string(const Place&)> folder) {
  return {"plugin:tray|set_temp_dir_path", [folder = std::move(folder)](const Place& place) {
            return json{{"rid", place.tray}, {"path", folder(place)}};
          }};
}

Call icon_of_tray(int times = 1) {
  return {"plugin:tray|set_icon",
          [](const Place& place) {
            return json{{"rid", place.tray}, {"icon", place.icon}};
          },
          times};
}

void victim_unchanged(const Place& place) { EXPECT_EQ(text_of(place.victim), victim_text); }

// Nothing was made in the scratch folder: only the victim is there.
void nothing_made(const Place& place) {
  victim_unchanged(place);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(place.root)) ++entries;
  EXPECT_EQ(entries, 1U);
}

std::function<void(const Place&)> icon_files_in(std::string folder, std::size_t count) {
  return [folder = std::move(folder), count](const Place& place) {
    victim_unchanged(place);
    EXPECT_EQ(files_below(place.root / folder).size(), count) << folder;
  };
}

std::vector<FileCase> file_cases() {
  const auto in_icons = [](const Place& place) { return (place.root / "icons").string(); };
  return {
      {"a NUL cuts the folder's path short of the user's file",
       nothing,
       {new_tray_in([](const Place& place) { return with_nul(place.victim); })},
       refused("argument tempDirPath must not hold a NUL character: a path ends at one"),
       nothing_made,
       nothing_made},
      {"the same by the setter",
       nothing,
       {temp_dir_of_tray([](const Place& place) { return with_nul(place.victim); })},
       refused("argument path must not hold a NUL character: a path ends at one"),
       nothing_made,
       nothing_made},
      {"a relative folder would be made where the program was started",
       nothing,
       {temp_dir_of_tray([](const Place&) { return "made-by-the-page"; })},
       refused("argument path must be an absolute path"),
       [](const Place&) { EXPECT_FALSE(fs::exists("made-by-the-page")); },
       [](const Place& place) {
         nothing_made(place);
         fs::remove_all("made-by-the-page");
       }},
      {"a folder that climbs",
       nothing,
       {new_tray_in([](const Place& place) { return (place.root / "icons" / ".." / "up").string(); })},
       refused("argument tempDirPath must not climb with .."),
       nothing_made,
       nothing_made},
      {"a whole tree is not made",
       nothing,
       {temp_dir_of_tray([](const Place& place) { return (place.root / "a" / "b" / "c").string(); })},
       [](const Place& place) {
         return "cannot make " + (place.root / "a" / "b" / "c").string() + ": its parent must be a directory";
       },
       nothing_made,
       nothing_made},
      {"an icon of another kind is refused before the folder is made",
       nothing,
       {new_tray_in_icons([](const Place& place) {
         return json{{"icon", place.large_menu}};
       })},
       [](const Place& place) { return "resource " + place.large_menu.dump() + " is of another kind"; },
       nothing_made,
       nothing_made},
      {"a menu too large for a tray is refused before the folder is made",
       nothing,
       {new_tray_in_icons([](const Place& place) {
         return json{{"menu", place.large_menu}};
       })},
       refused("A tray icon's menu can show at most 128 items, counting those of its submenus wherever "
               "they appear."),
       nothing_made,
       nothing_made},
      {"a title that is no text is refused before anything is made",
       nothing,
       {new_tray_in_icons([](const Place&) {
         return json{{"title", 5}};
       })},
       refused("argument title must be a text"),
       nothing_made,
       nothing_made},
      {"a file is no folder",
       nothing,
       {new_tray_in([](const Place& place) { return place.victim.string(); })},
       [](const Place& place) { return place.victim.string() + not_a_folder; },
       nothing_made,
       nothing_made},
      {"a link to a folder is not followed",
       [](const Place& place) {
         fs::create_directory(place.root / "elsewhere");
         fs::create_directory_symlink(place.root / "elsewhere", place.root / "icons");
       },
       {temp_dir_of_tray(in_icons)},
       [](const Place& place) { return (place.root / "icons").string() + not_a_folder; },
       icon_files_in("elsewhere", 0),
       icon_files_in("elsewhere", 0)},
      {"the last folder is made, for the owner alone",
       nothing,
       {new_tray_in(in_icons)},
       nullptr,
       [](const Place& place) {
         icon_files_in("icons", 1)(place);
         EXPECT_EQ(fs::status(place.root / "icons").permissions(), fs::perms::owner_all);
       },
       icon_files_in("icons", 0)},
      {"a link or a file where an icon file would go is passed over",
       [](const Place& place) {
         fs::create_directory(place.root / "icons");
         // The tray "page" is 70616765 in hexadecimal; the shell counts its icons from 1.
         fs::create_symlink(place.victim, place.root / "icons" / "70616765-1.png");
         fs::create_symlink(place.root / "nowhere", place.root / "icons" / "70616765-2.png");
         std::ofstream(place.root / "icons" / "70616765-3.png") << "taken";
       },
       {new_tray_in(in_icons)},
       nullptr,
       [](const Place& place) {
         victim_unchanged(place);
         EXPECT_FALSE(fs::exists(place.root / "nowhere"));
         EXPECT_EQ(text_of(place.root / "icons" / "70616765-3.png"), "taken");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place.root / "icons" / "70616765-4.png")));
       },
       [](const Place& place) {
         victim_unchanged(place);
         EXPECT_EQ(files_below(place.root / "icons"),
                   std::vector<fs::path>{place.root / "icons" / "70616765-3.png"});
       }},
      {"an icon replaced takes its file with it",
       nothing,
       {temp_dir_of_tray(in_icons), icon_of_tray(50)},
       nullptr,
       icon_files_in("icons", 1),
       icon_files_in("icons", 0)},
      {"a tray removed by id takes its file with it",
       nothing,
       {new_tray_in(in_icons),
        {"plugin:tray|remove_by_id",
         [](const Place&) {
           return json{{"id", "page"}};
         }}},
       nullptr,
       icon_files_in("icons", 0),
       icon_files_in("icons", 0)},
      {"a tray closed takes its file with it",
       nothing,
       {temp_dir_of_tray(in_icons),
        icon_of_tray(),
        {"plugin:resources|close",
         [](const Place& place) {
           return json{{"rid", place.tray}};
         }}},
       nullptr,
       icon_files_in("icons", 0),
       icon_files_in("icons", 0)},
  };
}

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.title; }

class FileCalls : public testing::TestWithParam<FileCase> {};

TEST_P(FileCalls, StayWithinTheirFolderAndLeaveNoFileBehind) {
  const FileCase& c = GetParam();
  const tarnwick::test::TempDir root;
  Place place{root.path(), root.path() / "victim.txt", nullptr, nullptr, nullptr};
  std::ofstream(place.victim) << victim_text;
  c.prepare(place);
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    place.icon =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
    place.tray = invoke(shell, "plugin:tray|new", {{"options", {{"id", "first"}}}})["value"][0];
    const json item = invoke(shell, "plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "i"}}}});
    place.large_menu = invoke(
        shell, "plugin:menu|new",
        {{"kind", "Menu"}, {"options", {{"items", std::vector<json>(129, item["value"][0])}}}})["value"][0];
    json answer;
    for (const Call& call : c.calls) {
      ASSERT_TRUE(answer.is_null() || answer["ok"] == true) << answer;
      for (int time = 0; time < call.times; ++time) answer = invoke(shell, call.name, call.args(place));
    }
    if (c.refusal) {
      EXPECT_EQ(answer, rejected(c.refusal(place)));
    } else {
      EXPECT_EQ(answer["ok"], true) << answer;
    }
    c.during(place);
  });
  c.after(place);
}

INSTANTIATE_TEST_SUITE_P(Files, FileCalls, testing::ValuesIn(file_cases()),
                         [](const testing::TestParamInfo<FileCase>& info) {
                           return test_name(info.param.title);
                         });

TEST(Files, ATraysIconFileGoesAtTheExitThatDestroysNoShell) {
  const tarnwick::test::TempDir root;
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json icon =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
    const json made = invoke(shell, "plugin:tray|new",
                             {{"options", {{"icon", icon}, {"tempDirPath", root.path().string()}}}});
    ASSERT_EQ(made["ok"], true) << made;
    ASSERT_EQ(files_below(root.path()).size(), 1U);
    shell.close_for_exit();
    EXPECT_EQ(files_below(root.path()).size(), 0U);
  });
}

std::size_t descriptors_open() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// A page may make many trays, each with an icon file: the files cost the program no descriptors.
TEST(Files, ATraysIconFileHoldsNoDescriptor) {
  constexpr std::size_t trays = 30;
  const tarnwick::test::TempDir root;
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json icon =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
    const auto new_tray = [&](const std::string& id) {
      const json made =
          invoke(shell, "plugin:tray|new",
                 {{"options", {{"id", id}, {"icon", icon}, {"tempDirPath", root.path().string()}}}});
      ASSERT_EQ(made["ok"], true) << made;
    };
    // The first tray makes what the shell makes once for every tray.
    new_tray("first");
    const std::size_t before = descriptors_open();
    for (std::size_t tray = 0; tray < trays; ++tray) new_tray(fmt::format("page-{}", tray));
    EXPECT_EQ(files_below(root.path()).size(), trays + 1);
    EXPECT_LT(descriptors_open(), before + trays / 10) << "descriptors before the trays: " << before;
  });
  EXPECT_EQ(files_below(root.path()).size(), 0U);
}

// A tray icon is written no larger than a tray shows one, in the image's proportions; a smaller
// image is written as it is.
TEST(Files, ATraysIconFileIsAtMostAsLargeAsATrayShowsIt) {
  struct Case {
    int width;
    int height;
    int file_width;
    int file_height;
  };
  const std::vector<Case> cases = {
      {1, 1, 1, 1}, {128, 128, 128, 128}, {256, 64, 128, 32}, {60, 480, 16, 128}};
  const tarnwick::test::TempDir root;
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json tray =
        invoke(shell, "plugin:tray|new", {{"options", {{"tempDirPath", root.path().string()}}}});
    ASSERT_EQ(tray["ok"], true) << tray;
    for (const Case& c : cases) {
      const json image =
          invoke(shell, "plugin:image|new",
                 {{"rgba", std::vector<int>(static_cast<std::size_t>(c.width) * c.height * 4, 255)},
                  {"width", c.width},
                  {"height", c.height}});
      ASSERT_EQ(image["ok"], true) << image;
      EXPECT_EQ(invoke(shell, "plugin:tray|set_icon", {{"rid", tray["value"][0]}, {"icon", image["value"]}}),
                resolved(nullptr));
      const std::vector<fs::path> files = files_below(root.path());
      ASSERT_EQ(files.size(), 1U);
      int width = 0;
      int height = 0;
      ASSERT_NE(gdk_pixbuf_get_file_info(files[0].c_str(), &width, &height), nullptr) << files[0];
      EXPECT_EQ(std::make_pair(width, height), std::make_pair(c.file_width, c.file_height))
          << c.width << " × " << c.height;
    }
  });
}

// A tray's icon file is removed by its path, and only while that path names the file the shell
// wrote: a file put in its place since, or one reached through a folder swapped for a link to
// another, is the user's, and stays.
TEST(Files, ATrayRemovedLeavesWhateverTookTheIconFilesPlace) {
  struct Case {
    std::string name;
    /// Done to the icon file `file` in the folder icons below `root` while the tray shows it; the
    /// file of the user's that must stay.
    std::function<fs::path(const fs::path& root, const fs::path& file)> swap;
  };
  const std::vector<Case> cases = {
      {"the icon file replaced by another",
       [](const fs::path& root, const fs::path& file) {
         std::ofstream(root / "other") << victim_text;
         fs::rename(root / "other", file);
         return file;
       }},
      {"the folder swapped for a link to another holding a file of that name",
       [](const fs::path& root, const fs::path& file) {
         fs::create_directory(root / "elsewhere");
         std::ofstream(root / "elsewhere" / file.filename()) << victim_text;
         fs::rename(root / "icons", root / "icons-before");
         fs::create_directory_symlink(root / "elsewhere", root / "icons");
         return root / "elsewhere" / file.filename();
       }},
  };
  for (const Case& c : cases) {
    const tarnwick::test::TempDir root;
    fs::path kept;
    run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
      const json icon =
          invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
      const json made = invoke(
          shell, "plugin:tray|new",
          {{"options", {{"id", "page"}, {"icon", icon}, {"tempDirPath", (root.path() / "icons").string()}}}});
      ASSERT_EQ(made["ok"], true) << made;
      const std::vector<fs::path> files = files_below(root.path() / "icons");
      ASSERT_EQ(files.size(), 1U);
      kept = c.swap(root.path(), files[0]);
      EXPECT_EQ(invoke(shell, "plugin:tray|remove_by_id", {{"id", "page"}}), resolved(nullptr));
      EXPECT_EQ(text_of(kept), victim_text) << c.name;
    });
    EXPECT_EQ(text_of(kept), victim_text) << c.name;
  }
}

// While it lives, the process writes files of this many bytes at most: a write beyond fails, as
// on a full disk, instead of sending the signal that would end the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    const rlimit limit{bytes, before_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  void (*previous_)(int);
};

// A new tray whose icon cannot be written once its folder was made is refused, and takes the
// folder away again: a call that is refused leaves nothing made.
TEST(Files, ATrayRefusedAfterItsFolderWasMadeLeavesNoFolderBehind) {
  const tarnwick::test::TempDir root;
  const fs::path folder = root.path() / "icons";
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json icon =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
    const json args = {{"options", {{"id", "page"}, {"icon", icon}, {"tempDirPath", folder.string()}}}};
    json answer;
    {
      const FileSizeLimit full(8);
      answer = invoke(shell, "plugin:tray|new", args);
    }
    EXPECT_EQ(answer,
              rejected(fmt::format("cannot write {}: File too large", (folder / "70616765-1.png").string())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << "the folder made for the refused tray";
    EXPECT_EQ(invoke(shell, "plugin:tray|get_by_id", {{"id", "page"}}), resolved(nullptr));
    // Once the icon can be written, the same call makes the tray and its folder.
    EXPECT_EQ(invoke(shell, "plugin:tray|new", args)["ok"], true);
    EXPECT_EQ(files_below(folder).size(), 1U);
  });
}

// A folder the program made for tray icons goes once no tray uses it, while a folder that was there
// stays; and the page names only so many, each of which stays in GTK's icon search path.
TEST(Files, TheFoldersMadeForTrayIconsGoWithTheirTraysAndThePageNamesFew) {
  const tarnwick::test::TempDir root;
  const fs::path there = root.path() / "there";
  fs::create_directory(there);
  const auto folder = [&](const std::string& name) { return (root.path() / name).string(); };
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json icon =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}})["value"];
    const json made =
        invoke(shell, "plugin:tray|new",
               {{"options", {{"id", "made"}, {"icon", icon}, {"tempDirPath", folder("made")}}}});
    ASSERT_EQ(made["ok"], true) << made;
    const json rid = made["value"][0];
    ASSERT_EQ(invoke(shell, "plugin:tray|new",
                     {{"options", {{"id", "there"}, {"icon", icon}, {"tempDirPath", there.string()}}}})["ok"],
              true);
    // Moved to another folder, the tray's icon stays in the first until the next icon is written.
    EXPECT_EQ(invoke(shell, "plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", folder("moved")}}),
              resolved(nullptr));
    EXPECT_TRUE(fs::exists(folder("made")));
    EXPECT_EQ(invoke(shell, "plugin:tray|set_icon", {{"rid", rid}, {"icon", icon}}), resolved(nullptr));
    EXPECT_FALSE(fs::exists(folder("made"))) << "the folder made first, which no tray uses now";
    EXPECT_EQ(invoke(shell, "plugin:tray|remove_by_id", {{"id", "made"}}), resolved(nullptr));
    EXPECT_FALSE(fs::exists(folder("moved"))) << "the folder of a tray removed";
    EXPECT_EQ(invoke(shell, "plugin:tray|remove_by_id", {{"id", "there"}}), resolved(nullptr));
    EXPECT_TRUE(fs::is_directory(there)) << "a folder that was there before";

    // Three named so far; one tray names the rest of the 32, one after the other.
    const json other = invoke(shell, "plugin:tray|new", {{"options", {{"id", "other"}}}})["value"][0];
    for (int n = 3; n < 32; ++n) {
      ASSERT_EQ(invoke(shell, "plugin:tray|set_temp_dir_path",
                       {{"rid", other}, {"path", folder(fmt::format("f{}", n))}}),
                resolved(nullptr))
          << n;
    }
    const std::string refusal = "The page can name at most 32 folders for tray icons.";
    EXPECT_EQ(invoke(shell, "plugin:tray|set_temp_dir_path", {{"rid", other}, {"path", folder("f32")}}),
              rejected(refusal));
    EXPECT_EQ(
        invoke(shell, "plugin:tray|new", {{"options", {{"id", "new"}, {"tempDirPath", folder("f33")}}}}),
        rejected(refusal));
    EXPECT_FALSE(fs::exists(folder("f32")));
    EXPECT_FALSE(fs::exists(folder("f33")));
    EXPECT_EQ(invoke(shell, "plugin:tray|set_temp_dir_path", {{"rid", other}, {"path", there.string()}}),
              resolved(nullptr))
        << "a folder named before";
    // Made again for the tray that the shell still holds when it ends.
    EXPECT_EQ(invoke(shell, "plugin:tray|set_temp_dir_path", {{"rid", other}, {"path", folder("f31")}}),
              resolved(nullptr));
    EXPECT_TRUE(fs::is_directory(folder("f31")));
  });
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"there"}) << "the folders made, once the shell has ended";
}

TEST(Files, AResolvedDirectoryHoldsThePathBelowIt) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    const std::string data = std::getenv("XDG_DATA_HOME");
    const std::string nul_in_path = "argument path must not hold a NUL character: a path ends at one";
    struct Case {
      std::string name;
      json args;
      json settled;
    };
    for (const Case& c : {
             Case{"resolve_directory",
                  {{"directory", "AppData"}, {"path", "../../../../../../etc/passwd"}},
                  rejected("argument path must stay below the directory: it climbs above it with ..")},
             Case{"resolve_directory",
                  {{"directory", "Data"}, {"path", "x/../../y"}},
                  rejected("argument path must stay below the directory: it climbs above it with ..")},
             Case{"resolve_directory",
                  {{"directory", "AppData"}, {"path", "/etc/passwd"}},
                  rejected("argument path must be relative: it names a place below the directory")},
             Case{"resolve_directory", {{"directory", "Data"}, {"path", "x/../y/."}}, resolved(data + "/y")},
             Case{"resolve_directory", {{"directory", "Data"}, {"path", "x/.."}}, resolved(data)},
             Case{"resolve_directory",
                  {{"directory", "Data"}, {"path", std::string("x\0y", 3)}},
                  rejected(nul_in_path)},
             Case{"normalize", {{"path", std::string("/a\0b", 4)}}, rejected(nul_in_path)},
             Case{"dirname", {{"path", std::string("/a\0/b", 5)}}, rejected(nul_in_path)},
             Case{"basename", {{"path", std::string("/a\0/b", 5)}}, rejected(nul_in_path)},
             Case{"extname", {{"path", std::string("/a\0.b", 5)}}, rejected(nul_in_path)},
             Case{"is_absolute", {{"path", std::string("/a\0", 3)}}, rejected(nul_in_path)},
             Case{"join",
                  {{"paths", {"/a", std::string("b\0", 2)}}},
                  rejected("argument paths must not hold a NUL character: a path ends at one")},
             Case{"resolve",
                  {{"paths", {std::string("\0", 1)}}},
                  rejected("argument paths must not hold a NUL character: a path ends at one")},
         }) {
      EXPECT_EQ(invoke(shell, "plugin:path|" + c.name, c.args), c.settled) << c.name << " " << c.args;
    }
  });
}

void write_file(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The head of a BMP file of `side` × `side` pixels of 24 bits, without the pixels.
std::vector<std::uint8_t> bmp_head(std::uint32_t side) {
  std::vector<std::uint8_t> head(54, 0);
  const auto put = [&](std::size_t at, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) head[at + byte] = static_cast<std::uint8_t>(value >> (8 * byte));
  };
  head[0] = 'B';
  head[1] = 'M';
  put(2, 54);
  put(10, 54);
  put(14, 40);
  put(18, side);
  put(22, side);
  head[26] = 1;
  head[28] = 24;
  return head;
}

// The codes of `count` pixels of one colour, written as a GIF image's data of 2-bit colours: each
// code stands for a run one pixel longer than the last, so that a frame of the largest side takes
// some 12 KB; the table is cleared before the decoder's would fill.
std::vector<std::uint8_t> one_colour_codes(std::uint8_t colour, std::size_t count) {
  constexpr unsigned clear = 4;
  constexpr unsigned end = 5;
  constexpr unsigned first_free = 6;
  constexpr unsigned full = 4095;
  std::vector<std::uint8_t> packed;
  std::uint32_t pending = 0;
  int pending_bits = 0;
  // The decoder adds an entry for every code after the first since a clear, and reads each code
  // as wide as its next entry's number.
  unsigned codes_since_clear = 0;
  const auto put = [&](unsigned code) {
    const unsigned next = first_free + (codes_since_clear == 0 ? 0 : codes_since_clear - 1);
    const int width = std::clamp(static_cast<int>(std::bit_width(next)), 3, 12);
    pending |= code << pending_bits;
    pending_bits += width;
    for (; pending_bits >= 8; pending_bits -= 8, pending >>= 8) packed.push_back(pending & 0xff);
    ++codes_since_clear;
  };
  put(clear);
  codes_since_clear = 0;
  std::size_t longest = 1;
  while (count > 0) {
    const std::size_t run = std::min(longest, count);
    put(run == 1 ? colour : static_cast<unsigned>(first_free + run - 2));
    count -= run;
    if (count == 0) break;
    ++longest;
    if (first_free + longest - 1 == full) {
      put(clear);
      codes_since_clear = 0;
      longest = 1;
    }
  }
  put(end);
  if (pending_bits > 0) packed.push_back(pending & 0xff);
  std::vector<std::uint8_t> blocks = {2};
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::size_t size = std::min<std::size_t>(255, packed.size() - at);
    blocks.push_back(static_cast<std::uint8_t>(size));
    blocks.insert(blocks.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
                  packed.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  blocks.push_back(0);
  return blocks;
}

struct GifFrame {
  std::uint16_t width;
  std::uint16_t height;
};

// An animated GIF of `width` × `height` pixels and these frames, each of one colour at the
// canvas's corner, the colours taking turns: red, green, blue.
std::vector<std::uint8_t> animated_gif(std::uint16_t width, std::uint16_t height,
                                       const std::vector<GifFrame>& frames) {
  const auto put16 = [](std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  put16(gif, width);
  put16(gif, height);
  // A global table of four colours, background 0.
  gif.insert(gif.end(), {0xf1, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  for (std::size_t at = 0; at < frames.size(); ++at) {
    // A tenth of a second each, drawn over the last.
    gif.insert(gif.end(), {0x21, 0xf9, 4, 0x04, 10, 0, 0, 0});
    gif.insert(gif.end(), {0x2c, 0, 0, 0, 0});
    put16(gif, frames[at].width);
    put16(gif, frames[at].height);
    gif.push_back(0);
    const auto codes = one_colour_codes(static_cast<std::uint8_t>(1 + at % 3),
                                        std::size_t{frames[at].width} * frames[at].height);
    gif.insert(gif.end(), codes.begin(), codes.end());
  }
  gif.push_back(0x3b);
  return gif;
}

// An icon file of one `width` × `height` image, its entry in the directory `entries` times.
std::vector<std::uint8_t> ico_of(int width, int height, std::uint16_t entries) {
  const std::vector<std::uint8_t> one = image_file_of(width, height, "ico");
  constexpr std::size_t head = 6;
  constexpr std::size_t entry = 16;
  std::vector<std::uint8_t> bytes(one.begin(), one.begin() + head);
  bytes[4] = static_cast<std::uint8_t>(entries & 0xff);
  bytes[5] = static_cast<std::uint8_t>(entries >> 8);
  const std::uint32_t offset = head + entry * entries;
  for (int copy = 0; copy < entries; ++copy) {
    bytes.insert(bytes.end(), one.begin() + head, one.begin() + head + entry - 4);
    for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<std::uint8_t>(offset >> (8 * byte)));
  }
  bytes.insert(bytes.end(), one.begin() + head + entry, one.end());
  return bytes;
}

// A progressive JPEG of `width` × `height` pixels of one grey (or of `components` colours),
// drawn in `scans` scans of the first coefficient of every block, all the same.
std::vector<std::uint8_t> progressive_jpeg(std::uint16_t width, std::uint16_t height, int scans,
                                           std::uint8_t components = 1) {
  std::vector<std::uint8_t> jpeg = {0xff, 0xd8};
  const auto segment = [&](std::uint8_t code, std::vector<std::uint8_t> data) {
    const auto size = static_cast<std::uint16_t>(data.size() + 2);
    jpeg.insert(jpeg.end(),
                {0xff, code, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
    jpeg.insert(jpeg.end(), data.begin(), data.end());
  };
  std::vector<std::uint8_t> quantities(65, 1);
  quantities[0] = 0;
  segment(0xdb, quantities);
  std::vector<std::uint8_t> frame = {8,
                                     static_cast<std::uint8_t>(height >> 8),
                                     static_cast<std::uint8_t>(height),
                                     static_cast<std::uint8_t>(width >> 8),
                                     static_cast<std::uint8_t>(width),
                                     components};
  std::vector<std::uint8_t> scan_head = {components};
  for (std::uint8_t component = 1; component <= components; ++component) {
    frame.insert(frame.end(), {component, 0x11, 0});
    scan_head.insert(scan_head.end(), {component, 0});
  }
  scan_head.insert(scan_head.end(), {0, 0, 0});
  segment(0xc2, frame);
  // One code, of one bit, for a difference of 0.
  std::vector<std::uint8_t> table(18, 0);
  table[1] = 1;
  segment(0xc4, table);
  const std::size_t blocks = std::size_t{(width + 7u) / 8u} * ((height + 7u) / 8u) * components;
  std::vector<std::uint8_t> codes(blocks / 8, 0);
  if (blocks % 8 != 0) codes.push_back(static_cast<std::uint8_t>(0xff >> (blocks % 8)));
  for (int scan = 0; scan < scans; ++scan) {
    segment(0xda, scan_head);
    jpeg.insert(jpeg.end(), codes.begin(), codes.end());
  }
  jpeg.insert(jpeg.end(), {0xff, 0xd9});
  return jpeg;
}

std::uint32_t crc_of(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t crc = 0xffffffff;
  for (std::size_t at = 0; at < size; ++at) {
    crc ^= bytes[at];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

// A PNG file with `texts` chunks of `text` after its header, each of its own key.
std::vector<std::uint8_t> png_with_texts(std::vector<std::uint8_t> png, const char* type,
                                         const std::vector<std::uint8_t>& text, int texts) {
  constexpr std::size_t after_header = 8 + 25;
  std::vector<std::uint8_t> chunks;
  for (int at = 0; at < texts; ++at) {
    std::vector<std::uint8_t> chunk(4, 0);
    chunk.insert(chunk.end(), type, type + 4);
    const std::string key = fmt::format("note {}", at);
    chunk.insert(chunk.end(), key.begin(), key.end());
    chunk.insert(chunk.end(), {0, 0});
    chunk.insert(chunk.end(), text.begin(), text.end());
    const auto size = static_cast<std::uint32_t>(chunk.size() - 8);
    for (int byte = 0; byte < 4; ++byte) chunk[byte] = static_cast<std::uint8_t>(size >> (24 - 8 * byte));
    const std::uint32_t crc = crc_of(chunk.data() + 4, chunk.size() - 4);
    for (int byte = 0; byte < 4; ++byte) chunk.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * byte)));
    chunks.insert(chunks.end(), chunk.begin(), chunk.end());
  }
  png.insert(png.begin() + after_header, chunks.begin(), chunks.end());
  return png;
}

// `size` bytes of one letter, deflated as a PNG's compressed text is.
std::vector<std::uint8_t> deflated_letters(std::size_t size) {
  const std::vector<std::uint8_t> plain(size, 'a');
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_ZLIB, 9);
  std::vector<std::uint8_t> deflated(size / 64 + 1024);
  gsize read = 0;
  gsize written = 0;
  EXPECT_EQ(g_converter_convert(G_CONVERTER(compressor), plain.data(), plain.size(), deflated.data(),
                                deflated.size(), G_CONVERTER_INPUT_AT_END, &read, &written, nullptr),
            G_CONVERTER_FINISHED);
  g_object_unref(compressor);
  deflated.resize(written);
  return deflated;
}

// The file without its last bytes: the trailer, and the end of the last frame's codes.
std::vector<std::uint8_t> cut_short(std::vector<std::uint8_t> gif) {
  gif.resize(gif.size() - 3);
  return gif;
}

struct ImageCase {
  std::string title;
  std::string name;
  std::function<json(const fs::path& root)> args;
  /// The rejection; none: it makes an image.
  std::function<std::string(const fs::path& root)> refusal;
};

std::vector<ImageCase> image_cases() {
  const std::string too_large = "an image may be at most 4096 pixels a side";
  const auto at = [](std::string name) {
    return [name = std::move(name)](const fs::path& root) { return json{{"path", (root / name).string()}}; };
  };
  const auto bytes = [](std::vector<std::uint8_t> bytes) {
    return [bytes = std::move(bytes)](const fs::path&) { return json{{"bytes", bytes}}; };
  };
  const auto text = [](std::string text) {
    return [text = std::move(text)](const fs::path&) { return text; };
  };
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="8000" height="8000"/>)";
  return {
      {"an image file", "from_path", at("small.png"), nullptr},
      {"a FIFO that no one writes", "from_path", at("fifo"),
       [](const fs::path& root) { return (root / "fifo").string() + " is not a regular file"; }},
      {"a link to an image file", "from_path", at("link.png"),
       [](const fs::path& root) {
         return "cannot open " + (root / "link.png").string() + ": Too many levels of symbolic links";
       }},
      {"a file larger than an image file may be", "from_path", at("large.png"),
       [](const fs::path& root) {
         return (root / "large.png").string() + " is larger than an image file may be (16777216 bytes)";
       }},
      {"a NUL in the path", "from_path",
       [](const fs::path& root) {
         return json{{"path", with_nul(root / "small.png")}};
       },
       text("argument path must not hold a NUL character: a path ends at one")},
      {"an image file too wide", "from_path", at("wide.png"), text(too_large)},
      {"an image too wide", "from_bytes", bytes(png_of(4097, 1)), text(too_large)},
      {"an image too tall, told before its pixels", "from_bytes", bytes(bmp_head(8000)), text(too_large)},
      {"a GIF frame too wide over a small canvas", "from_bytes", bytes(animated_gif(5, 3, {{4097, 1}})),
       text(too_large)},
      {"a GIF cut short in its first frame, of a size no loader may be left to find", "from_bytes",
       bytes(cut_short(animated_gif(5, 3, {{4097, 1}}))),
       text("not an image: the GIF file has no whole first image")},
      {"a drawing", "from_bytes", bytes(std::vector<std::uint8_t>(svg.begin(), svg.end())),
       text("not an image: only PNG, JPEG, GIF, BMP and ICO files are read")},
      {"a PNG with texts beside its pixels", "from_bytes",
       bytes(png_with_texts(png_of(5, 3), "tEXt", {'a', 'b'}, 3)), nullptr},
      {"a PNG whose last chunk runs past its end", "from_bytes", bytes([] {
         auto png = png_of(5, 3);
         png.pop_back();
         return png;
       }()),
       text("not an image: the PNG file is not a whole run of chunks from its header to its end")},
      {"an icon file", "from_bytes", bytes(ico_of(5, 3, 2)), nullptr},
      {"an icon file of more images than one holds", "from_bytes", bytes(ico_of(5, 3, 1000)),
       text("an icon file may hold at most 256 images, and this one holds 1000")},
      {"a progressive JPEG", "from_bytes", bytes(progressive_jpeg(5, 3, 3)), nullptr},
      {"a JPEG of more scans than one is drawn in", "from_bytes", bytes(progressive_jpeg(5, 3, 101)),
       text("a JPEG file may be drawn in at most 100 scans, and this one has more")},
  };
}

void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.title; }

class ImageCalls : public testing::TestWithParam<ImageCase> {};

TEST_P(ImageCalls, ReadOnlyRegularFilesOfRasterImagesWithinTheBound) {
  const ImageCase& c = GetParam();
  const tarnwick::test::TempDir root;
  write_file(root.path() / "small.png", png_of(5, 3));
  write_file(root.path() / "wide.png", png_of(4097, 1));
  fs::create_symlink(root.path() / "small.png", root.path() / "link.png");
  ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
  fs::copy_file(root.path() / "small.png", root.path() / "large.png");
  fs::resize_file(root.path() / "large.png", 16 * 1024 * 1024 + 1);
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const json answer = invoke(shell, "plugin:image|" + c.name, c.args(root.path()));
    if (c.refusal) {
      EXPECT_EQ(answer, rejected(c.refusal(root.path())));
      return;
    }
    ASSERT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(invoke(shell, "plugin:image|size", {{"rid", answer["value"]}})["value"],
              (json{{"width", 5}, {"height", 3}}));
  });
}

INSTANTIATE_TEST_SUITE_P(Files, ImageCalls, testing::ValuesIn(image_cases()),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                           return test_name(info.param.title);
                         });

TEST(Files, AnImagesPixelsAreReadBackByteForByte) {
  run_shell(Builder::default_builder(), test_manifest(), [](GtkShell& shell) {
    std::vector<std::uint8_t> every_byte(256 * 4);
    for (std::size_t at = 0; at < every_byte.size(); ++at)
      every_byte[at] = static_cast<std::uint8_t>(at * 7 % 256);
    const json rid =
        invoke(shell, "plugin:image|new", {{"rgba", every_byte}, {"width", 256}, {"height", 1}})["value"];
    EXPECT_EQ(invoke(shell, "plugin:image|rgba", {{"rid", rid}}), resolved(every_byte));
    // The answer of a larger one would hold the window while it goes to the page.
    const json large = invoke(shell, "plugin:image|from_bytes", {{"bytes", png_of(1024, 1024)}})["value"];
    EXPECT_EQ(
        invoke(shell, "plugin:image|rgba", {{"rid", large}}),
        rejected("the pixels of an image are answered up to 1048576 bytes (512 × 512 pixels), and this one "
                 "of 1024 × 1024 has 4194304"));
  });
}

// Every image file is decoded on a thread of its own, whatever its format or way in, and one whose
// head tells a size beyond the bound is refused there, before a pixel of it is made.
TEST(Files, ImageFilesAreDecodedOffTheMainThreadAndTooLargeOnesBeforeTheirPixels) {
  struct Case {
    std::string name;
    json args;
    bool made;
  };
  const tarnwick::test::TempDir root;
  write_file(root.path() / "wide.png", png_of(4097, 1));
  write_file(root.path() / "small.bmp", bmp_head(2));
  const std::vector<Case> cases = {
      {"from_bytes", {{"bytes", png_of(5, 3)}}, true},
      {"from_path", {{"path", (root.path() / "small.bmp").string()}}, true},
      {"from_bytes", {{"bytes", png_of(4097, 1)}}, false},
      {"from_path", {{"path", (root.path() / "wide.png").string()}}, false},
      {"from_bytes", {{"bytes", bmp_head(65535)}}, false},
  };
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    for (const Case& c : cases) {
      const json answer = invoke(shell, "plugin:image|" + c.name, c.args);
      EXPECT_EQ(answer["ok"], c.made) << c.name << " " << answer;
      const GtkShell::ImageDecode decode = shell.last_image_decode();
      EXPECT_NE(decode.thread, std::this_thread::get_id()) << c.name;
      EXPECT_NE(decode.thread, std::thread::id{}) << c.name;
      EXPECT_EQ(decode.pixels_made, c.made) << c.name << " " << answer;
    }
  });
}

// An image of the largest side holds 64 MiB however small its file. The page's images hold a
// bounded amount in all, whichever way they were made, and each one closed gives its part back;
// an item's icon keeps only as many pixels as a menu shows.
TEST(Files, ThePagesImagesHoldABoundedAmountInAll) {
  // Each image is charged for its entry beside its pixels, and so is a file waiting for its
  // decoding beside its bytes: images of a pixel are bounded as well.
  constexpr std::size_t entry = 1024;
  constexpr std::size_t largest = std::size_t{4096} * 4096 * 4 + entry;
  const std::vector<std::uint8_t> png = png_of(4096, 4096);
  const tarnwick::test::TempDir root;
  write_file(root.path() / "large.png", png);
  const auto refusal = [](std::size_t taken, std::size_t needed) {
    return rejected(images_bound_refusal(taken, needed));
  };
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    std::vector<json> held;
    for (int image = 0; image < 3; ++image) {
      const json made = invoke(shell, "plugin:image|from_bytes", {{"bytes", png}});
      ASSERT_EQ(made["ok"], true) << made;
      held.push_back(made["value"]);
    }
    const json small =
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 1}, {"height", 1}});
    ASSERT_EQ(small["ok"], true) << small;
    const std::size_t taken = 3 * largest + 4 + entry;
    // The file's own bytes are held while it is decoded, and the refusal comes before its pixels
    // are made.
    EXPECT_EQ(invoke(shell, "plugin:image|from_bytes", {{"bytes", png}}),
              refusal(taken + png.size() + entry, largest));
    EXPECT_FALSE(shell.last_image_decode().pixels_made);
    EXPECT_EQ(invoke(shell, "plugin:image|from_path", {{"path", (root.path() / "large.png").string()}}),
              refusal(taken + png.size() + entry, largest));
    EXPECT_FALSE(shell.last_image_decode().pixels_made);
    // Refused before the pixels are read from the call.
    EXPECT_EQ(
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 4096}, {"height", 4096}}),
        refusal(taken, largest));
    for (int item = 0; item < 30; ++item) {
      const json icon = invoke(shell, "plugin:menu|new",
                               {{"kind", "Icon"}, {"options", {{"text", "I"}, {"icon", held[0]}}}});
      ASSERT_EQ(icon["ok"], true) << item << " " << icon;
    }
    ASSERT_EQ(invoke(shell, "plugin:resources|close", {{"rid", held[0]}})["ok"], true);
    const json again =
        invoke(shell, "plugin:image|from_path", {{"path", (root.path() / "large.png").string()}});
    EXPECT_EQ(again["ok"], true) << again;
  });
}

std::uint32_t rid_of_reference(const json& reference) {
  return reference.is_array() ? reference[0].get<std::uint32_t>() : reference.get<std::uint32_t>();
}

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A PNG's loader inflates each compressed text that it is given, and keeps it: 40 texts of 7.7 KB,
// each of 7.9 million bytes inflated, took 600 MiB. The loader is given only what the pixels
// are made from.
TEST(Files, APngsCompressedTextsCostItsDecodingNothing) {
  const std::vector<std::uint8_t> png = png_with_texts(png_of(5, 3), "zTXt", deflated_letters(7'900'000), 40);
  const tarnwick::test::TempDir root;
  write_file(root.path() / "texts.png", png);
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    // The peak is taken from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = peak_kib();
    const json made =
        invoke(shell, "plugin:image|from_path", {{"path", (root.path() / "texts.png").string()}});
    EXPECT_EQ(made["ok"], true) << made;
    EXPECT_LT(peak_kib() - before, 150 * 1024) << "KiB at the peak before: " << before;
  });
}

// However long a file would take to decode, the decoding thread gives it about a second and
// refuses it then, and the images asked for behind it are decoded in their turn. A JPEG of the
// largest side of plain encoding takes a fraction of that.
TEST(Files, NoImageFileHoldsTheDecodingThreadForLong) {
  const tarnwick::test::TempDir root;
  // Each scan is drawn over 16 million pixels: some 20 seconds of the decoding thread.
  write_file(root.path() / "slow.jpg", progressive_jpeg(4096, 4096, 100, 3));
  GdkPixbuf* plain = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4096, 4096);
  guchar* pixels = gdk_pixbuf_get_pixels(plain);
  for (int y = 0; y < 4096; ++y) {
    for (int x = 0; x < 4096; ++x) {
      guchar* pixel = pixels + y * gdk_pixbuf_get_rowstride(plain) + x * 3;
      pixel[0] = static_cast<guchar>(x / 16);
      pixel[1] = static_cast<guchar>(y / 16);
      pixel[2] = static_cast<guchar>((x ^ y) & 0xff);
    }
  }
  ASSERT_TRUE(
      gdk_pixbuf_save(plain, (root.path() / "plain.jpg").c_str(), "jpeg", nullptr, "quality", "90", nullptr));
  g_object_unref(plain);
  write_file(root.path() / "small.png", png_of(5, 3));
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const std::string answers = page_js(shell, fmt::format(R"(
      const load = (name) => window.tarnwick.invoke('plugin:image|from_path', {{path: '{}/' + name}})
          .then((rid) => window.tarnwick.invoke('plugin:image|size', {{rid}}), (error) => error);
      return await Promise.all([load('slow.jpg'), load('plain.jpg'), load('small.png')]);)",
                                                           root.path().string()));
    EXPECT_EQ(json::parse(answers), json::parse(R"([
                "an image file may take at most a second to decode, and this one takes longer",
                {"width": 4096, "height": 4096},
                {"width": 5, "height": 3}])"));
  });
}

// What the page made is its own: after a reload, its images and the menus that nothing shows go,
// and their shares with them, and an image it asked for that is decoded after it went is not
// the new page's. Its tray icons, which the new page finds by their ids, stay, with the menus
// they and the window show.
TEST(Files, ANewDocumentGivesBackWhatThePageBeforeCannotName) {
  constexpr std::size_t largest = std::size_t{4096} * 4096 * 4 + 1024;
  const std::vector<std::uint8_t> png = png_of(4096, 4096);
  const tarnwick::test::TempDir root;
  write_file(root.path() / "slow.jpg", progressive_jpeg(4096, 4096, 100, 3));
  write_file(root.path() / "late.png", png_of(1024, 1024));
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    const auto made = [&](const std::string& name, const json& args) {
      const json answer = invoke(shell, name, args);
      EXPECT_EQ(answer["ok"], true) << name << " " << answer;
      return answer["value"];
    };
    std::vector<json> images;
    for (int image = 0; image < 3; ++image)
      images.push_back(made("plugin:image|from_bytes", {{"bytes", png}}));
    const json item = made("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"text", "shown"}}}});
    const json icon_item =
        made("plugin:menu|new", {{"kind", "Icon"}, {"options", {{"text", "unshown"}, {"icon", images[0]}}}});
    const json tray_menu = made("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item}}}}});
    const json window_menu = made("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {item}}}}});
    made("plugin:menu|set_as_window_menu", {{"rid", window_menu[0]}});
    const json unshown = made("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {icon_item}}}}});
    made("plugin:tray|new", {{"options", {{"id", "kept"}, {"menu", tray_menu}}}});
    // As many listeners as a page may have, which the new page cannot name either.
    const auto listen_all = [&](int listeners) {
      return page_js(shell, fmt::format(R"(
        const handler = new window.tarnwick.Channel(() => {{}});
        for (let n = 0; n < {}; ++n) await window.tarnwick.invoke('plugin:event|listen', {{event: 'e', handler}});
        return window.tarnwick.invoke('plugin:event|listen', {{event: 'e', handler}}).then(() => 'kept', (e) => e);)",
                                        listeners));
    };
    EXPECT_EQ(listen_all(1023), "\"kept\"");
    EXPECT_EQ(listen_all(0), "\"The page can have at most 1024 listeners.\"");
    // Two files that hold the decoding thread for a second each, and an image behind them that
    // is answered once the page has gone.
    page_js(shell, fmt::format(R"(
      for (const name of ['slow.jpg', 'slow.jpg', 'late.png'])
        window.tarnwick.invoke('plugin:image|from_path', {{path: '{}/' + name}});
      return 1;)",
                               root.path().string()));
    ViewWatch watch(shell);
    webkit_web_view_reload(shell.web_view());
    ASSERT_TRUE(pump_until_patient([&] { return watch.saw(WEBKIT_LOAD_FINISHED); }));

    for (const json& gone : {images[0], icon_item, unshown}) {
      EXPECT_EQ(invoke(shell, "plugin:image|size", {{"rid", rid_of_reference(gone)}}),
                rejected(fmt::format("no resource {}", rid_of_reference(gone))));
    }
    const json tray = invoke(shell, "plugin:tray|get_by_id", {{"id", "kept"}});
    EXPECT_TRUE(tray["value"].is_number()) << tray;
    for (const json& shown : {tray_menu, window_menu}) {
      EXPECT_EQ(invoke(shell, "plugin:menu|items", {{"rid", shown[0]}})["ok"], true) << shown;
    }
    EXPECT_EQ(listen_all(1023), "\"kept\"") << "the listeners of the page before";
    // The new page has the whole bound: its images are decoded behind what the page before
    // asked for, and nothing is left of that.
    for (int image = 0; image < 3; ++image) made("plugin:image|from_bytes", {{"bytes", png}});
    EXPECT_EQ(
        invoke(shell, "plugin:image|new", {{"rgba", {0, 0, 0, 255}}, {"width", 4096}, {"height", 4096}}),
        rejected(fmt::format("the page's images and the image files being decoded may hold 256 MiB in all, "
                             "and {} of its bytes are taken: this image needs {} more (close an image to "
                             "make room)",
                             3 * largest, largest)));
  });
}

// Only the first frame of an animation is kept, and the loader is given nothing after it: a
// broken frame after the first goes unseen, as would one of any size or any number of frames.
TEST(Files, AnAnimatedGifAnswersItsFirstFrameAndDecodesNoOther) {
  struct Case {
    std::string title;
    std::vector<std::uint8_t> gif;
  };
  const std::vector<Case> cases = {
      {"three small frames", animated_gif(5, 3, {{5, 3}, {5, 3}, {5, 3}})},
      {"a frame of no pixels after the first", animated_gif(5, 3, {{5, 3}, {0, 0}})},
      {"a file cut short in its second frame", cut_short(animated_gif(5, 3, {{5, 3}, {5, 3}}))},
  };
  std::vector<std::uint8_t> red;
  for (int pixel = 0; pixel < 5 * 3; ++pixel) red.insert(red.end(), {255, 0, 0, 255});
  run_shell(Builder::default_builder(), test_manifest(), [&](GtkShell& shell) {
    for (const Case& c : cases) {
      const json made = invoke(shell, "plugin:image|from_bytes", {{"bytes", c.gif}});
      EXPECT_EQ(made["ok"], true) << c.title << " " << made;
      if (made["ok"] != true) continue;
      EXPECT_EQ(invoke(shell, "plugin:image|rgba", {{"rid", made["value"]}}), resolved(red)) << c.title;
    }
  });
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
