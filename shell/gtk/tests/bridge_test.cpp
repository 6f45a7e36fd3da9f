#include <gtest/gtest.h>

#include "bridge.hpp"

namespace tavlin_shell::gtk {
namespace {

// A host that only starts with localhost, an explicit port, another host, another scheme, an
// opaque URI and the empty string are all not local. A bare authority with no trailing slash still
// counts as local.
TEST(BridgeOrigin, OnlyOurSchemeAndHostAreLocal) {
  struct Case {
    const char* uri;
    bool local;
  };
  for (const Case& c : {Case{"tavlin://localhost/", true}, Case{"tavlin://localhost/index.html?x#y", true},
                        Case{"tavlin://localhost", true}, Case{"tavlin://localhost.evil.example/", false},
                        Case{"tavlin://localhost:8080/", false}, Case{"tavlin://other/", false},
                        Case{"http://localhost/", false}, Case{"about:blank", false}, Case{"", false}}) {
    EXPECT_EQ(is_local(c.uri), c.local) << c.uri;
  }
  // page_uri puts the file name under the local origin, and its result must pass is_local, so the
  // two functions stay consistent.
  EXPECT_EQ(page_uri("index.html"), "tavlin://localhost/index.html");
  EXPECT_TRUE(is_local(page_uri("index.html")));
}

// Query and fragment are cut, an empty path becomes "/", and percent-escapes are passed through
// undecoded.
TEST(BridgeOrigin, RequestPathDropsQueryAndFragment) {
  EXPECT_EQ(request_path("tavlin://localhost/assets/a.js?v=1#top"), "/assets/a.js");
  EXPECT_EQ(request_path("tavlin://localhost"), "/");
  EXPECT_EQ(request_path("tavlin://localhost/a%20b"), "/a%20b");  // the table's rules decode
}

TEST(BridgeNavigation, Verdicts) {
  using N = Navigation;
  struct Case {
    NavigationRequest request;
    N verdict;
  };
  // Builds a left-button (button 1) link click; the requests below each change one field of it to
  // probe a single rule.
  auto link = [](std::string uri, bool new_window) {
    NavigationRequest r;
    r.uri = std::move(uri);
    r.new_window = new_window;
    r.link_click = true;
    r.button = 1;
    return r;
  };
  // With Control or Shift held, a same-window link click is opened externally. The Shift case does
  // this even for a tel: target.
  NavigationRequest control = link("https://example.com/", false);
  control.control = true;
  NavigationRequest shift = link("tel:+4912345", false);
  shift.shift = true;
  // Alt, Super, the middle button and a script-opened window (link_click false) are each refused,
  // even though they all target a new window.
  NavigationRequest with_alt = link("https://example.com/", true);
  with_alt.alt = true;
  NavigationRequest with_super = link("https://example.com/", true);
  with_super.super = true;
  NavigationRequest middle = link("https://example.com/", true);
  middle.button = 2;
  NavigationRequest script_open = link("https://example.com/", true);
  script_open.link_click = false;
  // Default fields plus the local page URI model the initial page load, which must be allowed.
  NavigationRequest page_load;
  page_load.uri = "tavlin://localhost/index.html";

  // A new-window link to the local origin itself is refused, while a same-window link to it is
  // allowed.
  for (const Case& c : {
           Case{page_load, N::Allow},
           Case{link("tavlin://localhost/settings", false), N::Allow},
           Case{link("https://example.com/", true), N::OpenExternally},
           Case{link("HTTP://example.com/", true), N::OpenExternally},
           Case{link("mailto:someone@example.com", true), N::OpenExternally},
           Case{control, N::OpenExternally},
           Case{shift, N::OpenExternally},
           // Plain navigation away from the page, and everything else, stays refused.
           Case{link("https://example.com/", false), N::Refuse},
           Case{link("file:///etc/passwd", true), N::Refuse},
           Case{link("javascript:alert(1)", true), N::Refuse},
           Case{link("tavlin://localhost/", true), N::Refuse},
           Case{with_alt, N::Refuse},
           Case{with_super, N::Refuse},
           Case{middle, N::Refuse},
           Case{script_open, N::Refuse},
       }) {
    // The URI is streamed so a failing case can be told apart from the others.
    EXPECT_EQ(decide_navigation(c.request), c.verdict) << c.request.uri;
  }
}

// The message carries only cmd and args; the window label and the page URI come from the caller.
TEST(BridgeMessage, ReadsTheCallWithItsOrigin) {
  tavlin_base::Result<Invocation> call = read_message(R"({"cmd":"resize_to","args":{"height":300}})", "main",
                                         "tavlin://localhost/index.html");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->name, "resize_to");
  EXPECT_EQ(std::get<Json>(call->body), Json({{"height", 300}}));
  EXPECT_EQ(call->window, "main");
  EXPECT_TRUE(call->local_origin);
  // No refusal text for a local origin means the call may go ahead.
  EXPECT_FALSE(refuse_remote(*call));

  // When args is absent, the body defaults to an empty object rather than null.
  tavlin_base::Result<Invocation> bare = read_message(R"({"cmd":"tunnel_state"})", "main", "tavlin://localhost/");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<Json>(bare->body), Json::object());
}

// A loopback http origin still counts as remote. Each command, plugin-style names included, parses
// successfully but is refused, and the text names both the command and the window.
TEST(BridgeMessage, RemoteContentIsRefusedForEveryCommand) {
  for (const char* name : {"tunnel_state", "start_tunnel", "plugin:store|load", "plugin:process|exit"}) {
    Json message = {{"cmd", name}, {"args", Json::object()}};
    tavlin_base::Result<Invocation> call = read_message(message.dump(), "main", "http://127.0.0.1:8000/");
    ASSERT_TRUE(call);
    EXPECT_FALSE(call->local_origin);
    std::optional<std::string> refused = refuse_remote(*call);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::string("Command ") + name + " not allowed in window `main` from remote content");
  }
}

TEST(BridgeMessage, MalformedMessagesAreRejected) {
  // 60000 opening brackets followed by as many closing ones form valid JSON. Its depth must be
  // rejected with an error naming the argument and the command.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  struct Case {
    std::string text;
    std::string error;  // the start of it
  };
  const Case cases[] = {
      {"", "invalid IPC message"},
      {"not json", "invalid IPC message"},
      {"[]", "invalid IPC message"},
      {"42", "invalid IPC message"},
      {R"({"args":{}})", "invalid IPC message"},
      {R"({"cmd":7})", "invalid IPC message"},
      // Refused before anything copies it.
      {R"({"cmd":"start_tunnel","args":{"config":)" + deep + "}}",
       "invalid args `config` for command `start_tunnel`: nested too deeply"},
  };
  for (const Case& c : cases) {
    tavlin_base::Result<Invocation> call = read_message(c.text, "main", "tavlin://localhost/");
    ASSERT_FALSE(call) << c.text.substr(0, 40);
    // Only the start of each error is compared, so extra detail after the prefix does not break
    // the test.
    EXPECT_TRUE(call.error().starts_with(c.error)) << call.error();
  }
}

// The script must contain no newline and must call deliver with the handler id. U+2028 may appear
// only as an escape, because a raw one ends a JavaScript string literal in engines before ES2019.
TEST(BridgeEvents, DeliverScriptIsOneSafeExpression) {
  Json message = {{"event", "tavlin://ready"}, {"id", 3}, {"payload", "a\u2028b</script>\"'"}};
  std::string script = deliver_script(7, message);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_NE(script.find("deliver(7, {"), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_EQ(script.find("\xe2\x80\xa8"), std::string::npos);
}

}  // namespace
}  // namespace tavlin_shell::gtk
