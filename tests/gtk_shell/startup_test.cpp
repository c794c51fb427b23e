// The program itself: started without a display it says why and fails without a window; started
// with one it shows the window `main` with the real page and ends with 0 when the window is
// closed as a window manager closes it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "close_window.hpp"
#include "support.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

extern char** environ;

namespace tarnwick::gtk_shell::test {
namespace {

// The program, started with this process's environment less `unset` and without the standard
// streams `closed`; its standard error is collected, unless it is closed.
class Program {
 public:
  explicit Program(const std::vector<std::string>& unset, const std::vector<int>& closed = {}) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string variable(*entry);
      const std::string name = variable.substr(0, variable.find('='));
      if (std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(variable);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = TARNWICK_EXECUTABLE;
    std::array<char*, 2> argv{program.data(), nullptr};

    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
    for (int stream : closed) posix_spawn_file_actions_addclose(&actions, stream);
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    errors_ = pipe[0];
    if (error != 0) throw std::runtime_error("cannot start " + program);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(errors_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  /// True once the program has ended; it is left for `wait` to collect.
  [[nodiscard]] bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
  }

  /// Waits until `ready` holds. Throws, with what the program wrote to its standard error, when
  /// the program ends first or the tests' patience runs out, so that a program that never gets
  /// there fails the test instead of holding it for good.
  template <typename Ready>
  void await(Ready ready, std::string_view what) {
    bool held = false;
    tarnwick::test::eventually([&] { return (held = ready()) || ended(); });
    if (held) return;
    if (ended())
      throw std::runtime_error(fmt::format("the program ended before {}; it wrote:\n{}", what, errors()));
    throw std::runtime_error(fmt::format("the program still runs a minute on, and not {}", what));
  }

  /// Waits for the end; the exit status, or -1 when it was killed.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  /// Everything written to the standard error until it was closed.
  std::string errors() {
    std::string text;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = ::read(errors_, buffer.data(), buffer.size())) > 0;)
      text.append(buffer.data(), n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int errors_ = -1;
};

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The program's tray icon as a tray host sees it on the session bus.
class TrayOnBus {
 public:
  static constexpr const char* item_path = "/org/ayatana/NotificationItem/com_tarnwick_client";
  static constexpr const char* menu_path = "/org/ayatana/NotificationItem/com_tarnwick_client/Menu";

  // Waits until `program` has put its item on the bus.
  explicit TrayOnBus(Program& program) : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    program.await([&] { return !(owner_ = owner_of(program.pid())).empty(); },
                  "its tray item was on the bus");
  }
  TrayOnBus(const TrayOnBus&) = delete;
  TrayOnBus& operator=(const TrayOnBus&) = delete;
  ~TrayOnBus() { g_object_unref(bus_); }

  std::string property(const char* name) {
    GVariant* reply = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::string value = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
  }

  // The menu's items: their ids and labels, in order.
  std::vector<std::pair<int, std::string>> items() {
    GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<std::pair<int, std::string>> items;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
      int id = 0;
      GVariant* properties = nullptr;
      GVariant* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
      const char* label = nullptr;
      g_variant_lookup(properties, "label", "&s", &label);
      items.emplace_back(id, label != nullptr ? label : "");
      g_variant_unref(properties);
      g_variant_unref(grandchildren);
      g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  // A click on the item `id`, as the tray host sends it.
  void click(int id) {
    g_variant_unref(call(menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U)));
  }

 private:
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const std::string& destination = {}) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, destination.empty() ? owner_.c_str() : destination.c_str(), path, interface, method, args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << (error != nullptr ? error->message : "?");
      g_clear_error(&error);
      return g_variant_ref_sink(g_variant_new("()"));
    }
    return reply;
  }

  // The bus name of the process's connection once it has the tray's item.
  std::string owner_of(pid_t pid) {
    GVariant* names = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    std::string found;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (found.empty() && g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* owner = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                    g_variant_new("(s)", name), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      guint32 owner_pid = 0;
      if (owner != nullptr) {
        g_variant_get(owner, "(u)", &owner_pid);
        g_variant_unref(owner);
      }
      if (owner_pid != static_cast<guint32>(pid)) continue;
      GVariant* title =
          g_dbus_connection_call_sync(bus_, name, item_path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (title != nullptr) {
        found = name;
        g_variant_unref(title);
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
  }

  GDBusConnection* bus_;
  std::string owner_;
};

// A local X server that refuses every client with `reason`, as a full server does: it listens
// where local servers do, on the first display number from 4000 on that is free.
class RefusingServer {
 public:
  explicit RefusingServer(std::string reason) : reason_(std::move(reason)) {
    for (number_ = 4000; number_ < 4100; ++number_) {
      listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = fmt::format("/tmp/.X11-unix/X{}", number_);
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          ::listen(listener_, 8) == 0)
        break;
      ::close(listener_);
      listener_ = -1;
    }
    if (listener_ < 0) throw std::runtime_error("no free display number for the refusing server");
    serving_ = std::thread([this] { serve(); });
  }
  RefusingServer(const RefusingServer&) = delete;
  RefusingServer& operator=(const RefusingServer&) = delete;
  ~RefusingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    serving_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string display() const { return fmt::format(":{}", number_); }

 private:
  // Each client's set-up is read and answered with the refusal: status 0, the reason's length,
  // protocol 11.0 and the reason in 4-byte units.
  void serve() {
    for (int client = -1; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;
         ::close(client)) {
      std::array<unsigned char, 12> setup{};
      if (::recv(client, setup.data(), setup.size(), MSG_WAITALL) != static_cast<ssize_t>(setup.size()))
        continue;
      const bool little = setup[0] == 'l';
      const auto put16 = [little](std::string& out, unsigned value) {
        out += static_cast<char>(little ? value & 0xff : value >> 8);
        out += static_cast<char>(little ? value >> 8 : value & 0xff);
      };
      std::string reply{'\0', static_cast<char>(reason_.size())};
      put16(reply, 11);
      put16(reply, 0);
      put16(reply, static_cast<unsigned>((reason_.size() + 3) / 4));
      reply += reason_;
      reply.resize(8 + (reason_.size() + 3) / 4 * 4, '\0');
      ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  std::string reason_;
  int number_ = 0;
  int listener_ = -1;
  std::thread serving_;
};

// Without a display, with one named that no server answers at, or with one whose server refuses
// the program, it says which, and why the display could not be opened.
TEST(Startup, WithoutADisplayItSaysWhyAndFails) {
  const RefusingServer full("Maximum number of clients reached");
  struct Case {
    std::optional<std::string> display;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "error while building Tarnwick: cannot open a display: DISPLAY is not set\n"},
      {":4093",
       "error while building Tarnwick: cannot open display :4093: no X server takes connections at "
       "/tmp/.X11-unix/X4093 (No such file or directory)\n"},
      {full.display(),
       fmt::format("error while building Tarnwick: cannot open display {}: the server refused the "
                   "connection: Maximum number of clients reached\n",
                   full.display())},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.display.value_or("unset"));
    const tarnwick::test::ScopedEnv display("DISPLAY", row.display);
    Program program({"WAYLAND_DISPLAY"});
    const std::string errors = program.errors();
    EXPECT_NE(program.wait(), 0);
    // The last line is the program's; a refusal's reason stands before it too, written by libxcb
    // for GTK's own connection.
    EXPECT_TRUE(errors.ends_with(row.message)) << errors;
    EXPECT_EQ(occurrences(errors, "error while building"), 1U) << errors;
  }
}

TEST(Startup, ShowsTheWindowAndEndsWithZeroWhenItIsClosed) {
  Program program({});
  // Waits until the program's window is mapped. While GTK and WebKit set the window up, a window
  // that the search finds can be gone again before its geometry is read; the search then ends
  // without a geometry and is made again, until the window stands.
  const std::string search = fmt::format(
      "xdotool search --onlyvisible --pid {} --name '^Tarnwick$' getwindowgeometry", program.pid());
  CommandOutput found;
  program.await([&] { return (found = run_command(search)).out.find("Geometry: ") != std::string::npos; },
                "its window was shown");
  EXPECT_NE(found.out.find("Position: 190,90"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Geometry: 900x620"), std::string::npos) << found.out;
  // Nothing was started for the accessibility bus, which WebKit's web process asks for: it would
  // bring its registry onto the screen as another client.
  EXPECT_EQ(
      run_command("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                  "--method org.freedesktop.DBus.NameHasOwner org.a11y.Bus")
          .out,
      "(false,)\n");
  const auto window = std::stoul(found.out.substr(found.out.find("Window ") + 7));
  ASSERT_EQ(ask_to_close(window, x_call_limit), CloseOutcome::Sent);
  EXPECT_EQ(program.wait(), 0);

  const std::filesystem::path logs =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.tarnwick.client" / "logs";
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) log += read_all(entry.path());
  EXPECT_NE(log.find("Tarnwick starting; app_data="), std::string::npos) << log;
  EXPECT_EQ(log.find("failed to build tray"), std::string::npos) << log;
}

// What descriptor `fd` of process `pid` names, and whether it stays open across exec.
struct OpenAs {
  std::string target;
  bool kept_on_exec = false;
  bool operator==(const OpenAs&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const OpenAs& open) {
    return out << open.target << (open.kept_on_exec ? ", kept on exec" : ", closed on exec");
  }
};

OpenAs open_as(pid_t pid, int fd) {
  const std::string where = fmt::format("/proc/{}/fd/{}", pid, fd);
  std::error_code error;
  OpenAs open{std::filesystem::read_symlink(where, error).string()};
  // "flags:" in octal; O_CLOEXEC among them when it closes at exec.
  const std::string info = read_all(fmt::format("/proc/{}/fdinfo/{}", pid, fd));
  const auto flags = info.find("flags:");
  if (flags != std::string::npos)
    open.kept_on_exec = (std::stoul(info.substr(flags + 6), nullptr, 8) & O_CLOEXEC) == 0;
  return open;
}

// Started without some of its standard streams, the program has the null device on them, open
// across exec so that a restart's successor gets it too; before, the display's socket, the
// session bus or a pipe of its own took their numbers. The streams it was given stay as given.
TEST(Startup, StandardStreamsItWasStartedWithoutAreTheNullDevice) {
  const OpenAs null_device{"/dev/null", true};
  for (const std::vector<int>& closed : {std::vector<int>{0, 1, 2}, std::vector<int>{1}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    Program program({}, closed);
    TrayOnBus tray(program);
    for (int stream : {0, 1, 2}) {
      const OpenAs seen = open_as(program.pid(), stream);
      if (std::find(closed.begin(), closed.end(), stream) != closed.end()) {
        EXPECT_EQ(seen, null_device) << stream;
      } else if (stream == STDERR_FILENO) {
        EXPECT_TRUE(seen.target.starts_with("pipe:")) << seen.target;  // the one collecting its errors
      } else {
        EXPECT_EQ(seen.target, open_as(::getpid(), stream).target) << stream;
      }
    }
  }
}

TEST(Startup, TheTrayShowsItsMenuOnTheBusAndItsQuitEndsWithZero) {
  Program program({});
  TrayOnBus tray(program);
  EXPECT_EQ(tray.property("Title"), "Tarnwick");
  const std::filesystem::path icon =
      std::filesystem::path(tray.property("IconThemePath")) / (tray.property("IconName") + ".png");
  EXPECT_TRUE(std::filesystem::is_regular_file(icon)) << icon;
  const auto items = tray.items();
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Show Tarnwick", "Start / Stop relay", "New Identity", "Quit"}));
  ASSERT_EQ(items.size(), 4U);
  tray.click(items[3].first);
  EXPECT_EQ(program.wait(), 0);
  // The icon's directory is the shell's own and goes with it.
  EXPECT_FALSE(std::filesystem::exists(icon.parent_path()));
}

}  // namespace
}  // namespace tarnwick::gtk_shell::test
