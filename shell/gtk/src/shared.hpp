#pragma once
// State shared by the GTK backend and its facilities. Main thread only, except where marked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tavlin_shell/gtk/backend.hpp"

namespace tavlin_shell::gtk {

// Owned GObject reference.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorDeleter {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GFreeDeleter {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

class WebWindow;

struct GtkBackend::Shared {
  Options options;
  GObjectPtr<WebKitWebContext> context;  // serves our scheme to every window
  App* app = nullptr;                    // set by ready(); the App outlives the loop
  bool layer_shell = false;              // windows are Wayland layer surfaces
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;

  std::function<void(const Invocation&)> call_observer;

  std::mutex notify_mutex;  // any thread: libnotify's proxy is not made for concurrent callers
};

}  // namespace tavlin_shell::gtk
