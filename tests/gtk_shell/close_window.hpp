#pragma once
// Closing a window as a window manager does, apart from the tests: Xlib's macros (None, Status…)
// clash with GoogleTest's names.

#include <chrono>
#include <ostream>

namespace tarnwick::gtk_shell::test {

enum class CloseOutcome { Sent, NoDisplay, NoAnswer };

inline std::ostream& operator<<(std::ostream& out, CloseOutcome outcome) {
  switch (outcome) {
    case CloseOutcome::Sent:
      return out << "sent";
    case CloseOutcome::NoDisplay:
      return out << "the display could not be opened";
    case CloseOutcome::NoAnswer:
      return out << "the X server had not answered in the time given, and the call was ended";
  }
  return out;
}

/// Sends the X window `window` the WM_DELETE_WINDOW message that a close button sends, unless the
/// server leaves the calls unanswered for `limit`.
CloseOutcome ask_to_close(unsigned long window, std::chrono::milliseconds limit);

}  // namespace tarnwick::gtk_shell::test
