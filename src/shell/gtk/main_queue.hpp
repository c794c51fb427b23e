#pragma once
// Work for the GTK main thread, posted from any thread and run there in the order it was posted.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <glib.h>

namespace tarnwick::gtk_shell {

/// A queue drained by the main context. Answers to the page and channel messages share it, so a
/// message sent before an answer reaches the page before that answer.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  /// Work runs on `context` (null: the default context).
  static std::shared_ptr<MainQueue> create(GMainContext* context = nullptr);

  /// Queues `work`; it runs later on the main thread, never inside this call. Dropped once closed.
  void post(std::function<void()> work);
  /// On the main thread: drops the pending work and all that is posted later.
  void close();

 private:
  explicit MainQueue(GMainContext* context) : context_(context) {}
  static gboolean drain(gpointer data);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace tarnwick::gtk_shell
