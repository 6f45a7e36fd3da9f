#pragma once
// Owning pointers for GLib types, after WebKit's GRefPtr, GUniquePtr and GUniqueOutPtr.
//
// GRefPtr holds one reference of a reference-counted type. Built from a plain pointer it takes a
// reference of its own (and sinks a floating GVariant); adopt_ref() takes over the reference a
// call returned ("transfer full"). GRefTraits says how each type counts: a GObject by default;
// a library with reference-counted types of its own adds their traits beside its code.
//
// GUniquePtr owns what has a single owner and a free function of its own (GDeleter says which).
// GUniqueOutPtr receives a value through an out-parameter, as a GError:
//
//   GUniqueOutPtr<GError> error;
//   if (!g_file_get_contents(path, &text, &size, error.out())) return fail(error->message);
#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace tavlin_shell {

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
struct GRefTraits<GSource> : GRefFunctions<GSource, g_source_ref, g_source_unref> {};
template <>
struct GRefTraits<GUri> : GRefFunctions<GUri, g_uri_ref, g_uri_unref> {};
template <>
struct GRefTraits<GDBusNodeInfo> : GRefFunctions<GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref> {};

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

template <class T, void (*Free)(T*)>
struct GFreeFunction {
  void operator()(T* value) const { Free(value); }
};
template <class T>
struct GDeleter;
template <>
struct GDeleter<gchar> {
  void operator()(gchar* text) const { g_free(text); }
};
template <>
struct GDeleter<GError> : GFreeFunction<GError, g_error_free> {};
template <>
struct GDeleter<GOptionContext> : GFreeFunction<GOptionContext, g_option_context_free> {};

template <class T>
using GUniquePtr = std::unique_ptr<T, GDeleter<T>>;

template <class T>
class GUniqueOutPtr {
 public:
  GUniqueOutPtr() = default;
  GUniqueOutPtr(const GUniqueOutPtr&) = delete;
  GUniqueOutPtr& operator=(const GUniqueOutPtr&) = delete;
  ~GUniqueOutPtr() { reset(); }

  // The out-parameter; what it held before is freed.
  T** out() {
    reset();
    return &value_;
  }
  T* get() const { return value_; }
  T* operator->() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  void reset() {
    if (value_ != nullptr) GDeleter<T>()(std::exchange(value_, nullptr));
  }

  T* value_ = nullptr;
};

}  // namespace tavlin_shell
