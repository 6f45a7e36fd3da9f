#pragma once
// The main thread's work queue: one GLib source on the default main context, woken from any
// thread. Shared with Responders so that a late answer after the App is gone is dropped safely.
#include <functional>
#include <mutex>
#include <vector>

#include "tavlin_shell/glib.hpp"

namespace tavlin_shell::detail {

class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. Dropped after close().
  void post(std::function<void()> task);
  // Main thread: detaches the source and drops what is still queued.
  void close();

 private:
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void drain();

  std::mutex mutex_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  GRefPtr<GSource> source_;                   // guarded by mutex_ (null once closed)
};

}  // namespace tavlin_shell::detail
