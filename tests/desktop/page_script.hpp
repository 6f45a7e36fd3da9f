#pragma once
// Test-side access to the page of a running GTK shell in this process: script run in the page,
// and the page's calls as they reach WebKit. Main thread only (GTK's), except where marked.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavlin_shell/glib.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_test {

// The web view of the shell's page: the first top-level window that holds one; null before the
// shell made its window.
inline WebKitWebView* page_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return found;
}

using ScriptDone = std::function<void(tavlin_base::Result<std::string>)>;

// Runs `body` as the body of an async function in the page and hands `done` the JSON text of its
// result, or the error's text.
inline void run_page_script(const std::string& body, ScriptDone done) {
  WebKitWebView* view = page_view();
  if (view == nullptr) {
    done(tavlin_base::fail("the page's window is not there"));
    return;
  }
  auto finish = [](GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    tavlin_shell::GUniqueOutPtr<GError> error;
    tavlin_shell::GRefPtr<JSCValue> value = tavlin_shell::adopt_ref(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (!value) {
      (*done)(tavlin_base::fail(error->message));
      return;
    }
    tavlin_shell::GUniquePtr<gchar> json(jsc_value_is_undefined(value.get()) ? g_strdup("null")
                                                                             : jsc_value_to_json(value.get(), 0));
    (*done)(std::string(json ? json.get() : "null"));
  };
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, finish,
                                                 std::make_unique<ScriptDone>(std::move(done)).release());
}

// Any thread: run_page_script on the main thread; `done` is called there. The requests are handed
// over under a lock of ours: GLib's own hand-off is invisible to ThreadSanitizer.
inline void run_page_script_on_main(std::string body, ScriptDone done) {
  struct Pending {
    std::mutex mutex;
    std::vector<std::pair<std::string, ScriptDone>> requests;
  };
  static Pending pending;
  {
    std::lock_guard lock(pending.mutex);
    pending.requests.emplace_back(std::move(body), std::move(done));
  }
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        std::vector<std::pair<std::string, ScriptDone>> requests;
        {
          std::lock_guard lock(pending.mutex);
          requests.swap(pending.requests);
        }
        for (auto& [script, finished] : requests) run_page_script(script, std::move(finished));
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Calls `seen` with the command name of every call from the page, as WebKit receives it (before
// the shell answers). Call once GTK is initialised; stays for the process.
inline void observe_page_calls(std::function<void(const std::string& command)> seen) {
  g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER);
  guint signal = g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
  auto hook = [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
    if (count < 2) return TRUE;
    auto* value = static_cast<JSCValue*>(g_value_get_object(&values[1]));
    if (value == nullptr || !jsc_value_is_string(value)) return TRUE;
    tavlin_shell::GUniquePtr<gchar> text(jsc_value_to_string(value));
    tavlin_shell::Json call = tavlin_shell::Json::parse(text.get(), nullptr, false);
    if (call.is_object() && call.contains("cmd") && call["cmd"].is_string()) {
      (*static_cast<std::function<void(const std::string&)>*>(data))(call["cmd"].get<std::string>());
    }
    return TRUE;
  };
  using Seen = std::function<void(const std::string&)>;
  g_signal_add_emission_hook(signal, 0, hook, std::make_unique<Seen>(std::move(seen)).release(),
                             [](gpointer data) { std::unique_ptr<Seen>(static_cast<Seen*>(data)).reset(); });
}

}  // namespace tavlin_test
