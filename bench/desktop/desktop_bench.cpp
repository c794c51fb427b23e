// desktop-bench: how long the desktop program takes from its process's start until its page is
// on the screen, and how much memory it and its web-process children hold with the page open.
// Measured from outside, as a user sees it: the X screen it runs under is read for the window and
// then for the sign-in card's pixels; the memory comes from /proc. Each start gets data, settings
// and cache folders of its own, so every run is a first start. Run by scripts/bench --only desktop.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Printed by main when --help appears anywhere among the arguments.
constexpr std::string_view usage = R"(usage: desktop-bench --program FILE [--runs N] [--settle-ms N]

Starts FILE (the desktop program) N times (default 5) on the X screen of $DISPLAY, each time
with fresh data, settings and cache folders, and prints the median time from the process's start
until its window is on the screen and until the sign-in card is drawn in it, and the resident
memory of the program and its children once the page has been open for --settle-ms (default
3000) milliseconds.
)";

// Compared exactly with the window name that XFetchName returns.
constexpr const char* window_title = "Tarnwick";
// The sign-in card is drawn in the page's surface colour on its darker background; neither
// colour is on the screen before the page has been laid out and painted.
constexpr unsigned long card_colour = 0x1f1f1f;
// Both colours are compared with the low 24 bits of each pixel, read as 0xRRGGBB.
constexpr unsigned long background_colour = 0x171717;
// A card of the sign-in screen's size covers well over this many pixels; a stray border or
// line of text in these colours covers far fewer.
constexpr long card_pixels = 60'000;
constexpr long background_pixels = 300'000;
// Shared by the start-up loop and by the waits in Started::stop.
constexpr auto poll_interval = std::chrono::milliseconds(5);
// The error text says "within a minute", so it has to change with this value.
constexpr auto start_deadline = std::chrono::seconds(60);
// Started::stop sends SIGKILL to the program and its children once this long has passed since its
// SIGTERM.
constexpr auto stop_deadline = std::chrono::seconds(15);

// Defaults stand until parse_options replaces them; runs and settle are then at least 1.
struct Options {
  fs::path program;
  int runs = 5;
  std::chrono::milliseconds settle{3000};
};

// All values are in KiB from /proc; `children` counts the descendants found when the memory was
// read.
struct Memory {
  double program_kib = 0;
  double children_kib = 0;
  double program_pss_kib = 0;
  double children_pss_kib = 0;
  int children = 0;
};

struct Run {
  double window_ms = 0;
  double card_ms = 0;
  Memory memory;
};

// The whole text must parse as a number of at least 1: "5x" uses 1 of 2 characters and "0" is
// below 1, so both throw; a stol failure resets `used` and so throws the same message.
long number(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  long n = 0;
  try {
    n = std::stol(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || n < 1) throw std::runtime_error(flag + " needs a positive number");
  return n;
}

// Arguments are taken in flag/value pairs; a flag given twice keeps its last value, and a flag at
// the end with no value throws.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 == argc) throw std::runtime_error(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--program") {
      o.program = value;
    } else if (flag == "--runs") {
      o.runs = static_cast<int>(number(flag, value));
    } else if (flag == "--settle-ms") {
      o.settle = std::chrono::milliseconds(number(flag, value));
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (o.program.empty()) throw std::runtime_error("--program is required");
  return o;
}

// A window can go between listing it and reading it; such errors only mean "not yet" here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Owns one display connection for the whole benchmark and installs an error handler for the whole
// process, so X errors from vanished windows do not end the program.
class XScreen {
 public:
  XScreen() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("cannot open the X display (is DISPLAY set?)");
    XSetErrorHandler(ignore_x_error);
  }
  ~XScreen() { XCloseDisplay(display_); }
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  // The program's top-level window once it is mapped and viewable.
  std::optional<Window> program_window() {
    Window root_back = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Only the root's direct children are examined; on failure the program counts as having no
    // window yet.
    if (XQueryTree(display_, DefaultRootWindow(display_), &root_back, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<Window> found;
    // Stops at the first viewable window with the title; the child list is freed once the loop is
    // done.
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
      // IsViewable requires the window and all its ancestors to be mapped, not just the window.
      if (attributes.map_state != IsViewable) continue;
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
        if (std::string_view(name) == window_title) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // Whether the window's contents show the sign-in card on the page's background.
  bool card_drawn(Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return false;
    // Reads the whole window every call; a failed read, e.g. for a window that went away, counts
    // as not yet drawn.
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    long card = 0;
    long background = 0;
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
        card += pixel == card_colour ? 1 : 0;
        background += pixel == background_colour ? 1 : 0;
      }
    }
    XDestroyImage(image);
    // Both counts must be reached: in a 1280x800 window (1,024,000 pixels) the card colour must
    // cover 60,000 and the background 300,000.
    return card >= card_pixels && background >= background_pixels;
  }

 private:
  Display* display_;
};

// The processes started by `root`, at any depth, as /proc shows them now.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children_of;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    // The command name is in parentheses and may hold blanks: the parent follows its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // After the name come the state letter and then the parent pid.
    rest >> state >> parent;
    children_of.emplace(parent, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> queue{root};
  // Used as a stack, so the order is depth-first; each pid has one parent, so none is reached
  // twice.
  while (!queue.empty()) {
    const pid_t next = queue.back();
    queue.pop_back();
    auto [first, last] = children_of.equal_range(next);
    for (auto it = first; it != last; ++it) {
      found.push_back(it->second);
      queue.push_back(it->second);
    }
  }
  return found;
}

// A "Name:   123 kB" line of a /proc file, in KiB; 0 when the process has gone.
double kib_field(const fs::path& file, std::string_view field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The ':' check keeps "Pss" from matching "Pss_Anon:", whose fourth character is '_'; stod
    // skips the blanks and stops before " kB".
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1));
    }
  }
  return 0;
}

double rss_kib(pid_t pid) { return kib_field(fs::path("/proc") / std::to_string(pid) / "status", "VmRSS"); }
double pss_kib(pid_t pid) {
  // smaps_rollup sums Pss over all the process's mappings in one line.
  return kib_field(fs::path("/proc") / std::to_string(pid) / "smaps_rollup", "Pss");
}

// The descendants are listed once; one that ends before its files are read adds 0 KiB but is still
// counted.
Memory memory_of(pid_t program) {
  Memory m;
  m.program_kib = rss_kib(program);
  m.program_pss_kib = pss_kib(program);
  for (pid_t child : descendants(program)) {
    m.children_kib += rss_kib(child);
    m.children_pss_kib += pss_kib(child);
    ++m.children;
  }
  return m;
}

class Started {
 public:
  // Drops any inherited XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME and points them at empty
  // folders under `scratch`, so each start finds no data, settings or cache.
  Started(const fs::path& program, const fs::path& scratch) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("XDG_DATA_HOME=") || entry.starts_with("XDG_CONFIG_HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=")) {
        continue;
      }
      environment.emplace_back(entry);
    }
    for (const char* folder : {"data", "config", "cache"}) fs::create_directories(scratch / folder);
    environment.push_back("XDG_DATA_HOME=" + (scratch / "data").string());
    environment.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
    environment.push_back("XDG_CACHE_HOME=" + (scratch / "cache").string());
    std::vector<char*> envp;
    // envp points into `environment`'s strings, which stay alive until posix_spawn has returned.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = program.string();
    char* argv[] = {name.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (scratch / "program.log").string();
    // The log is opened on standard output first, and standard error is then made a copy of it;
    // the other order would send errors elsewhere.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Taken before the spawn, so every figure includes creating the process.
    started_at_ = Clock::now();
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", name, std::strerror(error)));
  }

  ~Started() { stop(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] double elapsed_ms() const { return Ms(Clock::now() - started_at_).count(); }
  // A waitpid that reaps the program, or fails, returns non-zero, so an ended program reads as not
  // running.
  [[nodiscard]] bool running() const {
    int status = 0;
    return !ended_ && waitpid(pid_, &status, WNOHANG) == 0;
  }

  // Ends the program as a terminal's Ctrl-C would, and waits for its children to go with it, so
  // that the next start finds the machine as this one did.
  void stop() {
    if (ended_) return;
    // Listed before SIGTERM because once the program ends its children get a new parent and no
    // longer show up under pid_.
    const std::vector<pid_t> children = descendants(pid_);
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + stop_deadline;
    int status = 0;
    // Past the deadline SIGKILL is sent again on every 5 ms turn until the program is reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) kill(pid_, SIGKILL);
      std::this_thread::sleep_for(poll_interval);
    }
    for (pid_t child : children) {
      // kill with signal 0 only probes whether the pid still exists; the same deadline from the
      // SIGTERM applies to every child.
      while (kill(child, 0) == 0) {
        if (Clock::now() > deadline) kill(child, SIGKILL);
        std::this_thread::sleep_for(poll_interval);
      }
    }
    ended_ = true;
  }

 private:
  pid_t pid_ = 0;
  Clock::time_point started_at_;
  bool ended_ = false;
};

// The program's combined output, added to error messages; empty when the log cannot be read.
std::string log_of(const fs::path& scratch) {
  std::ifstream in(scratch / "program.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each pass checks that the program lives, then the deadline, then looks for the window once until
// found, then for the card, so card_ms is never earlier than window_ms; if anything throws,
// Started's destructor stops the program.
Run measure_once(const Options& o, XScreen& screen, const fs::path& scratch) {
  Run run;
  Started program(o.program, scratch);
  std::optional<Window> window;
  for (;;) {
    if (!program.running()) {
      throw std::runtime_error("the program ended before its page was shown:\n" + log_of(scratch));
    }
    if (program.elapsed_ms() > Ms(start_deadline).count()) {
      throw std::runtime_error("the page was not shown within a minute:\n" + log_of(scratch));
    }
    if (!window) {
      window = screen.program_window();
      if (window) run.window_ms = program.elapsed_ms();
    }
    if (window && screen.card_drawn(*window)) {
      run.card_ms = program.elapsed_ms();
      break;
    }
    std::this_thread::sleep_for(poll_interval);
  }
  // Memory is read only after the page has stood for the settle time.
  std::this_thread::sleep_for(o.settle);
  run.memory = memory_of(program.pid());
  program.stop();
  return run;
}

// Sorts a copy; an even count averages the middle pair, so 10, 12, 14 and 30 give 13.
template <typename Pick>
double median_of(const std::vector<Run>& runs, Pick pick) {
  std::vector<double> values;
  for (const auto& r : runs) values.push_back(pick(r));
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// front() needs at least one run, which the --runs check of at least 1 ensures.
template <typename Pick>
std::pair<double, double> range_of(const std::vector<Run>& runs, Pick pick) {
  double low = pick(runs.front());
  double high = low;
  for (const auto& r : runs) {
    low = std::min(low, pick(r));
    high = std::max(high, pick(r));
  }
  return {low, high};
}

// The runs' folders, removed however the benchmark ends.
struct ScratchRoot {
  // The pid in the name keeps two benchmarks on one machine apart; remove_all with an error code
  // keeps the destructor from throwing.
  fs::path path = fs::temp_directory_path() / fmt::format("desktop-bench-{}", getpid());
  ScratchRoot() = default;
  ~ScratchRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
};

constexpr int label_width = 44;
constexpr int column_width = 11;

void print(const Options& o, const std::vector<Run>& runs) {
  fmt::print("\ndesktop benchmark: {} on an Xvfb screen of its own, median of {} starts, each a first\n",
             o.program.filename().string(), runs.size());
  fmt::print("start (fresh data, settings and cache folders); MiB = 1,048,576 bytes\n\n");

  fmt::print("{:<{}}{:>{}}{:>{}}{:>{}}\n", "start-up, ms from the process's start", label_width, "median",
             column_width, "fastest", column_width, "slowest", column_width);
  const auto timing = [&](std::string_view label, auto pick) {
    const auto [low, high] = range_of(runs, pick);
    fmt::print("{:<{}}{:>{}.0f}{:>{}.0f}{:>{}.0f}\n", label, label_width, median_of(runs, pick), column_width,
               low, column_width, high, column_width);
  };
  timing("window on the screen", [](const Run& r) { return r.window_ms; });
  timing("sign-in card drawn in it", [](const Run& r) { return r.card_ms; });

  fmt::print("\n{:<{}}{:>{}}{:>{}}\n",
             fmt::format("memory with the page open {:.1f} s", o.settle.count() / 1000.0), label_width,
             "VmRSS", column_width, "Pss", column_width);
  const auto memory = [&](std::string_view label, auto rss, auto pss) {
    fmt::print("{:<{}}{:>{}}{:>{}}\n", label, label_width,
               fmt::format("{:.1f} MiB", median_of(runs, rss) / 1024), column_width,
               fmt::format("{:.1f} MiB", median_of(runs, pss) / 1024), column_width);
  };
  memory(
      "the program", [](const Run& r) { return r.memory.program_kib; },
      [](const Run& r) { return r.memory.program_pss_kib; });
  // The process count is taken from the last run only.
  memory(
      fmt::format("its children ({} processes)", runs.back().memory.children),
      [](const Run& r) { return r.memory.children_kib; },
      [](const Run& r) { return r.memory.children_pss_kib; });
  // Each run's sum is formed before the median, so this is not the sum of the two medians above.
  memory(
      "together", [](const Run& r) { return r.memory.program_kib + r.memory.children_kib; },
      [](const Run& r) { return r.memory.program_pss_kib + r.memory.children_pss_kib; });
  fmt::print(
      "(window: mapped and viewable; card: the page's background and the sign-in card's surface colour\n"
      " cover the window, read from the screen every {} ms; VmRSS counts shared pages in every process\n"
      " that maps them, Pss shares them out, so the Pss sum is what the processes hold together)\n",
      poll_interval.count());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // --help is looked for before parsing, so it works even next to options that would fail.
    if (std::string_view(argv[i]) == "--help") {
      fmt::print("{}", usage);
      return 0;
    }
  }
  try {
    const Options options = parse_options(argc, argv);
    XScreen screen;
    // An existing window with the title would be found in place of the new one and stop every
    // timing at once.
    if (screen.program_window()) throw std::runtime_error("a Tarnwick window is already on this screen");
    const ScratchRoot scratch_root;
    std::vector<Run> runs;
    for (int i = 0; i < options.runs; ++i) {
      // Each start gets a numbered folder of its own: 0, 1, 2 and so on.
      const fs::path scratch = scratch_root.path / std::to_string(i);
      fs::create_directories(scratch);
      // A failed start ends all runs; the catch below reports it, and unwinding removes the
      // scratch folders.
      runs.push_back(measure_once(options, screen, scratch));
      std::fprintf(stderr, "desktop-bench: start %d of %d: page shown after %.0f ms\n", i + 1, options.runs,
                   runs.back().card_ms);
    }
    print(options, runs);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop-bench: %s\n", e.what());
    return 1;
  }
}
