#pragma once
// State shared by the GTK backend and its facilities. Main thread only, except where marked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "tavlin_shell/glib.hpp"
#include "tavlin_shell/gtk/backend.hpp"

namespace tavlin_shell {

// The GTK, WebKit and cairo types that the shared owning pointers (tavlin_shell/glib.hpp) hold.
template <>
struct GRefTraits<WebKitScriptMessageReply>
    : GRefFunctions<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref> {};
template <>
struct GRefTraits<WebKitUserScript>
    : GRefFunctions<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref> {};
template <>
struct GRefTraits<WebKitFeatureList>
    : GRefFunctions<WebKitFeatureList, webkit_feature_list_ref, webkit_feature_list_unref> {};
template <>
struct GDeleter<cairo_region_t> : GFreeFunction<cairo_region_t, cairo_region_destroy> {};

namespace gtk {

class WebWindow;

struct GtkBackend::Shared {
  Options options;
  GRefPtr<WebKitWebContext> context;     // serves our scheme to every window
  App* app = nullptr;                    // set by ready(); the App outlives the loop
  bool layer_shell = false;              // windows are Wayland layer surfaces
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
};

}  // namespace gtk
}  // namespace tavlin_shell
