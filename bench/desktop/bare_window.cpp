// The reference for the desktop measurements: a bare GTK + WebKitGTK window showing a static copy
// of the page (served from a directory on disk under the same scheme), with the same bridge script
// and a message handler that answers every command at once with a fixed value. Nothing else: no
// runtime, facilities, tray or command table. The window stays hidden, like the panel at rest.
//
// Usage: bench_bare_window <page directory>. With TAVLIN_PROBE_DIR it speaks the probe's protocol
// (see tests/desktop/probe_main.cpp): requests in <dir>/in, answers in <dir>/out, calls in
// <dir>/calls.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tavlin_shell/glib.hpp"

namespace {

using Json = nlohmann::json;
using tavlin_shell::adopt_ref;
using tavlin_shell::GRefPtr;
using tavlin_shell::GUniqueOutPtr;
using tavlin_shell::GUniquePtr;

// page_dir is set in main before the page loads, and serve reads it for every request. calls and
// answers are opened only when TAVLIN_PROBE_DIR is set; otherwise they stay closed.
std::filesystem::path page_dir;
std::ofstream calls;
std::ofstream answers;

// Monotonic time in milliseconds. For example, 2 s and 500,000,000 ns gives 2000 + 500 = 2500.0.
double monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The whole file as raw bytes. A file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // Leading slashes are stripped so the request path joins onto page_dir instead of replacing it
  // as an absolute path: "/assets/app.js" becomes page_dir/assets/app.js, and "///" becomes empty.
  std::filesystem::path file = page_dir / path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  // Any path that is not an existing regular file falls back to index.html, so the page's own
  // routes load the document.
  if (path == "/" || path.empty() || !std::filesystem::is_regular_file(file)) file = page_dir / "index.html";
  std::string body = read_file(file);
  std::string ext = file.extension().string();
  // The type comes from the extension alone: .js and .css get their own types, and everything else
  // is served as HTML.
  const char* mime = ext == ".js" ? "text/javascript" : ext == ".css" ? "text/css" : "text/html";
  // g_bytes_new copies the data, so the stream does not depend on body after this function
  // returns.
  GRefPtr<GBytes> bytes = adopt_ref(g_bytes_new(body.data(), body.size()));
  GRefPtr<GInputStream> stream = adopt_ref(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(body.size()), mime);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  GUniquePtr<gchar> text(jsc_value_to_string(value));
  // Parsed without exceptions: bad JSON gives a discarded value, which is not an object, so name
  // becomes empty.
  Json call = Json::parse(text.get(), nullptr, false);
  std::string name = call.is_object() ? call.value("cmd", std::string()) : std::string();
  if (calls.is_open()) calls << std::fixed << monotonic_ms() << ' ' << name << std::endl;
  // Every command answers null except the three below. The answer goes back as JSON text, e.g.
  // tunnel_state gives {"ready":null,"running":false}, and any other command gives null.
  Json answer = nullptr;
  if (name == "tunnel_state") answer = {{"running", false}, {"ready", nullptr}};
  if (name == "plugin:event|listen") answer = 1;
  if (name == "auth_status") answer = false;
  GRefPtr<JSCValue> result = adopt_ref(jsc_value_new_string(jsc_value_get_context(value), answer.dump().c_str()));
  webkit_script_message_reply_return_value(reply, result.get());
  return TRUE;
}

// One probe request. It is heap-allocated on the reader thread, handed through g_idle_add to the
// main loop, and finally owned and freed by finish.
struct Request {
  WebKitWebView* view;
  Json id;
  std::string body;
};

void finish(GObject* view, GAsyncResult* result, gpointer data) {
  // Takes back ownership released in main, so the Request is freed once the answer is written.
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GUniqueOutPtr<GError> error;
  GRefPtr<JSCValue> value =
      adopt_ref(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  Json answer = {{"id", request->id}, {"ok", static_cast<bool>(value)}};
  if (value) {
    GUniquePtr<gchar> json(jsc_value_to_json(value.get(), 0));
    // The JS result goes to JSON text and is parsed back. Text that does not parse becomes a
    // discarded value, and a missing text becomes null.
    answer["value"] = json ? Json::parse(json.get(), nullptr, false) : Json();
  } else {
    answer["error"] = error->message;
  }
  // One line per answer, carrying the request's id so the reader can match it. endl flushes at
  // once.
  answers << answer.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s <page directory>\n", argv[0]);
    return 2;
  }
  page_dir = argv[1];
  // Forces the X11 backend, and must come before gtk_init to take effect.
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  const char* probe = std::getenv("TAVLIN_PROBE_DIR");
  if (probe != nullptr) {
    // Both files are opened in append mode, so lines already in them are kept.
    calls.open(std::string(probe) + "/calls", std::ios::app);
    answers.open(std::string(probe) + "/out", std::ios::app);
  }

  // An ephemeral context keeps no website data on disk between runs.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "tavlin", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // The tavlin scheme is marked secure and CORS-enabled, so the page loaded from it is treated
  // that way by WebKit.
  webkit_security_manager_register_uri_scheme_as_secure(security, "tavlin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavlin");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bridge = read_file(std::filesystem::path(TAVLIN_BRIDGE_JS));
  // The bridge is injected into the top frame at document start, so it exists before any page
  // script runs.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);  // the manager holds it
  // The handler name matches the signal detail below. Replies go back through the reply object
  // given to on_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavlin", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tavlin", G_CALLBACK(on_message), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 500);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Only the view is shown; the window itself never is, so it stays hidden.
  gtk_widget_show(GTK_WIDGET(view));
  // Loading through the custom scheme routes every request for the page and its files to serve.
  webkit_web_view_load_uri(view, "tavlin://localhost/index.html");

  if (probe != nullptr) {
    // Reads the in file to its end once, then the thread ends. Lines that are not JSON are
    // skipped.
    std::thread([view, in = std::string(probe) + "/in"] {
      std::ifstream requests(in);
      for (std::string line; std::getline(requests, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        if (parsed.is_discarded()) continue;
        auto request = std::make_unique<Request>(Request{view, parsed.value("id", Json()), parsed.value("body", "")});
        // WebKit must be called on the main loop, so each request is posted there. release hands
        // the Request to the idle callback and then to finish.
        g_idle_add(
            [](gpointer data) -> gboolean {
              auto* r = static_cast<Request*>(data);
              // The body runs as an async function with no arguments; -1 means the text is
              // NUL-terminated.
              webkit_web_view_call_async_javascript_function(r->view, r->body.c_str(), -1, nullptr, nullptr, nullptr,
                                                             nullptr, finish, r);
              return G_SOURCE_REMOVE;
            },
            request.release());
      }
    }).detach();
  }
  gtk_main();
  return 0;
}
