#pragma once
// The page-side rules of the web view that need no screen: which content is ours, where a
// navigation may go, how a posted message becomes a call and an event a script. Any thread.
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_shell/command.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::gtk {

// The custom URI scheme that serves the embedded page; only its one origin is local.
inline constexpr std::string_view kScheme = "tavlin";
inline constexpr std::string_view kLocalOrigin = "tavlin://localhost";

// The injected bridge script (web/bridge/tavlin-bridge.js), compiled in.
extern const char* const kBridgeScript;

// The address a window's page is loaded from: "index.html" -> "tavlin://localhost/index.html".
std::string page_uri(std::string_view path);
// Whether `uri` belongs to the embedded page's origin.
bool is_local(std::string_view uri);
// The path part of a request URI of our scheme (no query or fragment): "tavlin://localhost/a?b"
// -> "/a".
std::string request_path(std::string_view uri);

struct NavigationRequest {
  std::string uri;
  bool new_window = false;  // a link or script asking for a new window
  bool link_click = false;
  unsigned button = 0;      // 1 = primary
  bool control = false;
  bool shift = false;
  bool alt = false;         // Option
  bool super = false;       // Command
};
enum class Navigation { Allow, OpenExternally, Refuse };
// Our own origin loads in place; a primary-button link click without Alt/Super on a new-window
// link (or on any link with Control or Shift) to http, https, mailto or tel goes to the default
// handler; everything else is refused.
Navigation decide_navigation(const NavigationRequest& request);

// A posted message `{"cmd": name, "args": {...}}` as the call it stands for; the calling window
// and the page's address fill the rest. Fails with the text the page's promise rejects with.
tavlin_base::Result<Invocation> read_message(std::string_view text, std::string window, std::string uri);

// A call from content that is not ours: every command is refused before it runs.
std::optional<std::string> refuse_remote(const Invocation& call);

// window.__tavlinBridge.deliver(handler, message) as script text.
std::string deliver_script(long long handler, const Json& message);

}  // namespace tavlin_shell::gtk
