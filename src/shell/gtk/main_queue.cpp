#include "shell/gtk/main_queue.hpp"

#include <utility>

#include "shell/gtk/guard.hpp"

namespace tarnwick::gtk_shell {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context) {
  return std::shared_ptr<MainQueue>(new MainQueue(context));
}

// One idle source at a time drains everything queued so far; work posted meanwhile waits for the
// next source, so the order of posting is the order of running.
void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(std::move(work));
  if (scheduled_) return;
  scheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(pending_);
}

gboolean MainQueue::drain(gpointer data) {
  MainQueue& queue = **static_cast<std::shared_ptr<MainQueue>*>(data);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex_);
    queue.scheduled_ = false;
    if (queue.closed_) return G_SOURCE_REMOVE;
    batch.swap(queue.pending_);
  }
  while (!batch.empty()) {
    {
      std::lock_guard lock(queue.mutex_);
      if (queue.closed_) return G_SOURCE_REMOVE;
    }
    auto work = std::move(batch.front());
    batch.pop_front();
    // One failing piece of work leaves the rest of the batch to run.
    guard_callback("work on the main thread", work);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace tarnwick::gtk_shell
