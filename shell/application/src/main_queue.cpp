/*
 * Feeds tasks from any thread into the GLib main loop through one custom source: post appends
 * under the mutex and arms the source, dispatch disarms it and drains a batch, and close detaches
 * it and drops whatever is left.
 */
#include "main_queue.hpp"

#include <utility>

#include "tavlin_shell/contained.hpp"

namespace tavlin_shell::detail {
namespace {

struct QueueSource {
  // GSource must come first: GLib allocates sizeof(QueueSource) with the GSource at its start, so
  // the casts to QueueSource reach queue.
  GSource base;
  MainQueue* queue;
};

}  // namespace

MainQueue::MainQueue() {
  // Static because GLib keeps this pointer for the source's life; only dispatch is set, so
  // readiness comes from the ready time alone.
  static GSourceFuncs funcs = {nullptr, nullptr, &MainQueue::dispatch, nullptr, nullptr, nullptr};
  source_ = adopt_ref(g_source_new(&funcs, sizeof(QueueSource)));
  reinterpret_cast<QueueSource*>(source_.get())->queue = this;
  // -1 means never ready; the source sleeps until post sets the ready time to 0.
  g_source_set_ready_time(source_.get(), -1);
  g_source_attach(source_.get(), nullptr);
}

MainQueue::~MainQueue() { close(); }

void MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (source_) {
      tasks_.push_back(std::move(task));
      g_source_set_ready_time(source_.get(), 0);
      return;
    }
  }
  // Released outside the lock: the task may own a Responder whose release posts again.
}

void MainQueue::close() {
  std::vector<std::function<void()>> dropped;
  GRefPtr<GSource> source;
  {
    std::lock_guard lock(mutex_);
    source = std::move(source_);
    dropped.swap(tasks_);
  }
  if (source) g_source_destroy(source.get());
}

gboolean MainQueue::dispatch(GSource* source, GSourceFunc, gpointer) {
  // Disarmed before draining, so a task posted during the drain re-arms the source and runs on a
  // later dispatch.
  g_source_set_ready_time(source, -1);
  reinterpret_cast<QueueSource*>(source)->queue->drain();
  return G_SOURCE_CONTINUE;
}

void MainQueue::drain() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Tasks run outside the lock, so a task can post again without a deadlock.
    batch.swap(tasks_);
  }
  for (auto& task : batch) run_contained("a main-thread task", task);
}

}  // namespace tavlin_shell::detail
