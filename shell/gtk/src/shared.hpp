#pragma once
// State shared by the GTK backend and its facilities. Main thread only, except where marked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tavlin_shell/gtk/backend.hpp"

namespace tavlin_shell::gtk {

// Owning pointers for GLib types, after WebKit's GRefPtr and GUniquePtr.
//
// GRefPtr holds one reference of a reference-counted type. Built from a plain pointer it takes a
// reference of its own (and sinks a floating GVariant); adopt_ref() takes over the reference a
// call returned ("transfer full"). GRefTraits says how each type counts: a GObject by default.
template <class T, T* (*Ref)(T*), void (*Unref)(T*)>
struct GRefFunctions {
  static T* ref(T* object) { return Ref(object); }
  static void unref(T* object) { Unref(object); }
};
template <class T>
struct GRefTraits {
  static T* ref(T* object) { return static_cast<T*>(g_object_ref(object)); }
  static void unref(T* object) { g_object_unref(object); }
};
template <>
struct GRefTraits<GVariant> : GRefFunctions<GVariant, g_variant_ref_sink, g_variant_unref> {};
template <>
struct GRefTraits<GBytes> : GRefFunctions<GBytes, g_bytes_ref, g_bytes_unref> {};
template <>
struct GRefTraits<GMainContext> : GRefFunctions<GMainContext, g_main_context_ref, g_main_context_unref> {};
template <>
struct GRefTraits<GMainLoop> : GRefFunctions<GMainLoop, g_main_loop_ref, g_main_loop_unref> {};
template <>
struct GRefTraits<GDBusNodeInfo> : GRefFunctions<GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref> {};
template <>
struct GRefTraits<WebKitScriptMessageReply>
    : GRefFunctions<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref> {};
template <>
struct GRefTraits<WebKitUserScript>
    : GRefFunctions<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref> {};
template <>
struct GRefTraits<WebKitFeatureList>
    : GRefFunctions<WebKitFeatureList, webkit_feature_list_ref, webkit_feature_list_unref> {};

template <class T>
class GRefPtr {
 public:
  GRefPtr() = default;
  GRefPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): a null pointer converts
  explicit GRefPtr(T* object) : object_(object != nullptr ? GRefTraits<T>::ref(object) : nullptr) {}
  GRefPtr(const GRefPtr& other) : GRefPtr(other.object_) {}
  GRefPtr(GRefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRefPtr& operator=(GRefPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRefPtr() {
    if (object_ != nullptr) GRefTraits<T>::unref(object_);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to a callee that takes it over.
  T* release() { return std::exchange(object_, nullptr); }

  template <class U>
  friend GRefPtr<U> adopt_ref(U* object);

 private:
  struct Adopt {};
  GRefPtr(T* object, Adopt) : object_(object) {}

  T* object_ = nullptr;
};

template <class T>
GRefPtr<T> adopt_ref(T* object) {
  return GRefPtr<T>(object, typename GRefPtr<T>::Adopt{});
}

// GUniquePtr owns what has a single owner and its own free function.
template <class T>
struct GDeleter;
template <>
struct GDeleter<gchar> {
  void operator()(gchar* text) const { g_free(text); }
};
template <class T, void (*Free)(T*)>
struct GFreeFunction {
  void operator()(T* value) const { Free(value); }
};
template <>
struct GDeleter<GError> : GFreeFunction<GError, g_error_free> {};
template <>
struct GDeleter<cairo_region_t> : GFreeFunction<cairo_region_t, cairo_region_destroy> {};
template <class T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

class WebWindow;

struct GtkBackend::Shared {
  Options options;
  GRefPtr<WebKitWebContext> context;     // serves our scheme to every window
  App* app = nullptr;                    // set by ready(); the App outlives the loop
  bool layer_shell = false;              // windows are Wayland layer surfaces
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;

  std::function<void(const Invocation&)> call_observer;
};

}  // namespace tavlin_shell::gtk
