#include "close_window.hpp"

#include <csignal>
#include <thread>

#include <X11/Xlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::gtk_shell::test {
namespace {

// The message, sent from a connection of its own; the exit status of a child process.
int send_close(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);
  return 0;
}

}  // namespace

CloseOutcome ask_to_close(unsigned long window, std::chrono::milliseconds limit) {
  // Xlib waits without a limit for a server that takes the connection but does not set it up, so
  // the calls are made in a child process that is ended when they take too long.
  const pid_t child = ::fork();
  if (child < 0) return CloseOutcome::NoDisplay;
  if (child == 0) ::_exit(send_close(window));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return CloseOutcome::NoAnswer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CloseOutcome::Sent : CloseOutcome::NoDisplay;
}

}  // namespace tarnwick::gtk_shell::test
