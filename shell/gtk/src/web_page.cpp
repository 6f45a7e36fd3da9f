// What passes between a window and the page in its web view: the page's calls to the
// application, the navigations it may make, and the arrow it draws.
#include <string>

#include "bridge.hpp"
#include "tavlin_shell/log.hpp"
#include "web_window.hpp"

namespace tavlin_shell::gtk {
namespace {

// Every warning and debug line in this file is logged under this target.
constexpr std::string_view kTarget = "tavlin_shell::gtk";

// Answers a posted message once; the reply and its script context stay alive until then.
class MessageReply {
 public:
  // Keeps its own references to the reply and the script context, so both stay valid after the
  // signal handler that received them has returned.
  MessageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(reply), context_(context) {}
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  // A failed result rejects the page's call with the error text as the message. A success is
  // serialized compactly, with indent -1 and no ASCII escaping, and handed back as a JavaScript
  // string, so the page receives JSON text it parses itself rather than a structured value.
  void answer(const tavlin_base::Result<Json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply_.get(), result.error().c_str());
      return;
    }
    // The replace handler turns invalid UTF-8 in the result into replacement characters instead of
    // throwing inside the signal handler.
    std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
    GRefPtr<JSCValue> value = adopt_ref(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  GRefPtr<WebKitScriptMessageReply> reply_;
  GRefPtr<JSCContext> context_;
};

// For example, edge Bottom with at 41.6 gives "document.documentElement.dataset.arrow = 'bottom';
// document.documentElement.style.setProperty('--arrow-at', '42px');". An edge outside the four
// cases keeps the "top" default.
std::string arrow_script(const ui::Arrow& arrow) {
  const char* edge = "top";
  switch (arrow.edge) {
    case ui::Edge::Top: edge = "top"; break;
    case ui::Edge::Bottom: edge = "bottom"; break;
    case ui::Edge::Left: edge = "left"; break;
    case ui::Edge::Right: edge = "right"; break;
  }
  return std::string("document.documentElement.dataset.arrow = '") + edge +
         "'; document.documentElement.style.setProperty('--arrow-at', '" + std::to_string(std::lround(arrow.at)) +
         "px');";
}

}  // namespace

// Fire and forget: no callback is passed, so the script's result and any error it throws are
// dropped. The length is passed explicitly, so no terminator scan is needed.
void WebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Storing the arrow lets on_load_changed apply it again to every document loaded later. The
// outline is recut because it follows the arrow.
void WebWindow::set_arrow(ui::Arrow arrow) {
  arrow_ = arrow;
  evaluate(arrow_script(arrow));
  reshape();
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The arrow is applied as soon as a new document is committed and again when loading finishes.
  // Setting the same attribute and property twice is harmless.
  bool loaded = event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED;
  if (loaded && self->arrow_) self->evaluate(arrow_script(*self->arrow_));
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The reply sits in a shared_ptr because the responder's callback keeps a copy and may answer
  // after this handler has returned. Every early return below answers first and then returns TRUE,
  // so WebKit treats the message as handled.
  auto answer = std::make_shared<MessageReply>(reply, jsc_value_get_context(value));
  // The bridge posts each call as JSON text; any other value is rejected without being parsed.
  if (!jsc_value_is_string(value)) {
    answer->answer(tavlin_base::fail("invalid IPC message: expected the call as JSON text"));
    return TRUE;
  }
  GUniquePtr<gchar> text(jsc_value_to_string(value));
  const gchar* uri = webkit_web_view_get_uri(self->view_);
  // read_message gets the window's label and the page's current URI, with an empty string while
  // the view has no URI.
  tavlin_base::Result<Invocation> call = read_message(text.get(), self->spec_.label, uri != nullptr ? uri : "");
  if (!call) {
    answer->answer(tavlin_base::fail(call.error()));
    return TRUE;
  }
  // refuse_remote yields a reason only when the call is refused; that reason becomes the rejection
  // text.
  if (std::optional<std::string> refused = refuse_remote(*call)) {
    answer->answer(tavlin_base::fail(*refused));
    return TRUE;
  }
  App* app = self->shared_.app;
  if (app == nullptr) {
    answer->answer(tavlin_base::fail("the application is not running"));
    return TRUE;
  }
  // The responder carries the call's name and, through the captured pointer, answers the page
  // whenever the application finishes the call.
  Responder responder(*app, call->name, [answer](tavlin_base::Result<Json> result) { answer->answer(result); });
  app->invoke(*call, responder);
  return TRUE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Response decisions, which concern showing a fetched resource, are left to WebKit's default by
  // returning FALSE. Only navigation and new-window actions reach the policy below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest asked;
  asked.uri = webkit_uri_request_get_uri(request);
  asked.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  asked.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.button = webkit_navigation_action_get_mouse_button(action);
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  asked.control = (modifiers & GDK_CONTROL_MASK) != 0;
  asked.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  asked.alt = (modifiers & GDK_MOD1_MASK) != 0;
  // Super and Meta both count as super, since either modifier may be reported for the same key.
  asked.super = (modifiers & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
  switch (decide_navigation(asked)) {
    case Navigation::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    // The view never follows the link. The URL goes to the Opener facility only when the
    // application is running and provides one; otherwise it is dropped, and a failed open is only
    // logged.
    case Navigation::OpenExternally:
      webkit_policy_decision_ignore(decision);
      if (App* app = self->shared_.app) {
        if (Opener* opener = app->find_facility<Opener>()) {
          tavlin_base::Result<void> opened = opener->open_url(asked.uri);
          if (!opened) log::warn(kTarget, "failed to open " + asked.uri + ": " + opened.error());
        }
      }
      return TRUE;
    case Navigation::Refuse:
      log::debug(kTarget, "navigation refused: " + asked.uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  // Reached only for a value outside the three cases; FALSE hands the decision back to WebKit.
  return FALSE;
}

}  // namespace tavlin_shell::gtk
