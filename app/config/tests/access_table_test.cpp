/*
 * Checks the access table built from the compiled-in manifests and capability. It covers the
 * permission count per manifest, the grants and scopes that resolution produces, which commands
 * from the main window's local page are admitted or refused, and what the opener scope lets
 * through. Every test reads one context built on first use and kept for the whole test program.
 * Each call is described by its command, window, web view and whether its content is local.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "tavlin_desktop_lib/context.hpp"

namespace tavlin_desktop_lib {
namespace {

using tavlin_shell::Json;
namespace access = tavlin_shell::access;

// A function-local static is built on the first call, and every later test reuses it. The assets
// are empty because they play no part in the table.
const access::Table& table() {
  static const AppContext context = [] {
    auto built = build_context(tavlin_shell::assets::EmbeddedAssets({}));
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return context.access;
}

// This is the ordinary caller: local content in the "main" web view of the "main" window. The
// tests vary only the command.
access::Call from_page(std::string_view command) {
  return {.command = command, .window = "main", .webview = "main", .local = true};
}

TEST(AccessTable, ManifestsHoldTheirPermissions) {
  // Each manifest key maps to its permission count, and "core" holds none. The counts must add up
  // to the 435 checked below.
  const std::map<std::string, std::size_t> expected = {
      {"autostart", 6},    {"clipboard-manager", 12}, {"core", 0},       {"core:app", 30},
      {"core:event", 8},   {"core:image", 10},        {"core:menu", 44}, {"core:path", 16},
      {"core:resources", 2}, {"core:tray", 24},       {"core:webview", 36}, {"core:window", 156},
      {"log", 2},          {"notification", 32},      {"opener", 7},     {"process", 4},
      {"shell", 10},       {"store", 28},             {"updater", 8},
  };
  std::map<std::string, std::size_t> actual;
  for (const auto& [key, manifest] : table().manifests) actual[key] = manifest.permissions.size();
  EXPECT_EQ(actual, expected);
  const std::size_t total = std::accumulate(actual.begin(), actual.end(), std::size_t{0},
                                            [](std::size_t sum, const auto& entry) { return sum + entry.second; });
  EXPECT_EQ(total, 435u);
}

TEST(AccessTable, GrantsScopesAndSwitches) {
  const access::Table& t = table();
  // There are 138 distinct command names with grants.
  EXPECT_EQ(t.granted.size(), 138u);
  for (const auto& [name, grants] : t.granted) {
    // Only these two names carry two grants, and every other name carries exactly one.
    const bool twice = name == "plugin:opener|open_url" || name == "plugin:shell|execute";
    EXPECT_EQ(grants.size(), twice ? 2u : 1u) << name;
    for (const access::Grant& grant : grants) {
      // Every grant is limited to the "main" window and names no web view.
      ASSERT_EQ(grant.windows.size(), 1u);
      EXPECT_EQ(grant.windows[0].text(), "main");
      EXPECT_TRUE(grant.webviews.empty());
    }
  }
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.check_own_commands);

  // There are two command scopes, keyed 1 and 2. Scope 1 allows running the sidecar binary with
  // any arguments. Scope 2 allows loopback URLs on any port and any https URL.
  ASSERT_EQ(t.command_scopes.size(), 2u);
  EXPECT_EQ(t.command_scopes.at(1).allow,
            std::vector<Json>{Json::parse(R"({"args": true, "name": "binaries/tavlin", "sidecar": true})")});
  EXPECT_EQ(t.command_scopes.at(2).allow,
            (std::vector<Json>{Json{{"url", "http://127.0.0.1:*"}}, Json{{"url", "https://*"}}}));
  // The opener has one global scope of four allowed URL patterns. Like the command scopes, it has
  // no deny entries.
  ASSERT_EQ(t.global_scopes.size(), 1u);
  EXPECT_EQ(t.global_scopes.at("opener").allow,
            (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                               Json{{"url", "https://*"}}}));
  for (const auto& [number, scope] : t.command_scopes) EXPECT_TRUE(scope.deny.empty());
  EXPECT_TRUE(t.global_scopes.at("opener").deny.empty());
}

TEST(AccessTable, AdmitsWhatThePageCallsAndEveryApplicationCommand) {
  // Every command the page calls must be admitted, plugin and application commands alike. On
  // failure the refusal text is printed.
  for (const char* command :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten", "plugin:autostart|enable",
        "plugin:autostart|disable", "plugin:autostart|is_enabled", "plugin:log|log",
        "plugin:notification|is_permission_granted", "plugin:notification|request_permission",
        "plugin:opener|open_url", "plugin:process|restart", "plugin:store|load", "plugin:store|get",
        "plugin:store|set", "plugin:store|save", "plugin:updater|check",
        "plugin:updater|download_and_install", "plugin:window|set_size", "plugin:app|shell_version",
        "start_tunnel", "init_panel", "hide_panel", "get_log_path", "open_devtools"}) {
    auto admitted = access::check(table(), from_page(command));
    EXPECT_TRUE(admitted) << command << ": " << admitted.error();
  }
}

TEST(AccessTable, RefusesWhatIsNotGranted) {
  const char* const refused[] = {
      "plugin:nothing|here", "plugin:store", "plugin:process|exit", "plugin:clipboard-manager|read_text",
      "plugin:shell|open", "plugin:shell|stdin_write", "plugin:opener|open_path",
      // application information, web views and windows left out of the default sets
      "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
      "plugin:app|fetch_data_store_identifiers", "plugin:app|remove_data_store", "plugin:app|set_app_theme",
      "plugin:app|set_dock_visibility", "plugin:webview|clear_all_browsing_data",
      "plugin:webview|create_webview", "plugin:webview|create_webview_window", "plugin:webview|print",
      "plugin:webview|reparent", "plugin:webview|set_webview_auto_resize",
      "plugin:webview|set_webview_background_color", "plugin:webview|set_webview_focus",
      "plugin:webview|set_webview_position", "plugin:webview|set_webview_size",
      "plugin:webview|set_webview_zoom", "plugin:webview|webview_close", "plugin:webview|webview_hide",
      "plugin:webview|webview_show", "plugin:clipboard-manager|clear", "plugin:clipboard-manager|read_image",
      "plugin:clipboard-manager|write_html", "plugin:clipboard-manager|write_image"};
  // The refusal text is exactly "Command <name> not allowed", whether the command is unknown,
  // malformed like "plugin:store" or simply not granted.
  for (const char* command : refused) {
    auto result = access::check(table(), from_page(command));
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), "Command " + std::string(command) + " not allowed");
  }
  // Of the 78 window commands, exactly the 29 granted ones pass.
  int window_admitted = 0;
  // Each core:window permission with at least one allowed command stands for the command it names
  // first. Permissions without allowed commands are skipped.
  for (const access::Permission& permission : table().manifests.at("core:window").permissions) {
    if (permission.allow_commands.empty()) continue;
    window_admitted += access::check(table(), from_page("plugin:window|" + permission.allow_commands[0])).ok();
  }
  EXPECT_EQ(window_admitted, 29);
}

TEST(AccessTable, RefusesOtherWindowsAndRemoteContent) {
  for (const char* command : {"plugin:store|load", "start_tunnel", "init_panel"}) {
    // Content not marked local is refused, even for commands granted to the main window.
    EXPECT_FALSE(access::check(table(), {command, "main", "main", false})) << command;
  }
  // A call from another window is refused, even though its content is local.
  EXPECT_FALSE(access::check(table(), {"plugin:store|load", "other", "other", true}));
}

TEST(AccessTable, OpenerScopesOfThePage) {
  // On success, check returns the scopes that apply to the command, and these feed opener_allows.
  auto scopes = access::check(table(), from_page("plugin:opener|open_url"));
  ASSERT_TRUE(scopes);
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://app.tavlin.dev/tokens?from=desktop", true},
      {"http://127.0.0.1:4040", true},
      {"http://example.com/x", true},
      {"mailto:support@tavlin.dev", true},
      {"tel:+4512345678", true},
      {"file:///etc/passwd", false},
      {"ftp://example.com/", false},
      {"tcp://0.tcp.tavlin.dev:12345", false},
      {"javascript:alert(1)", false},
  };
  // With no program named, https and http to any host, loopback, mailto and tel are opened. File,
  // ftp, other schemes and javascript are not.
  for (const Case& c : cases) EXPECT_EQ(access::opener_allows(*scopes, c.url, std::nullopt), c.opened) << c.url;
  // Naming a program to open with is refused, even for an https URL the scope otherwise allows.
  EXPECT_FALSE(access::opener_allows(*scopes, "https://tavlin.dev", std::string_view("Safari")));

  // A command without a command scope still gets the opener's global scope.
  auto reveal = access::check(table(), from_page("plugin:opener|reveal_item_in_dir"));
  ASSERT_TRUE(reveal);
  // Four allow entries is the same count as the opener's global scope.
  EXPECT_EQ(reveal->allow.size(), 4u);
}

}  // namespace
}  // namespace tavlin_desktop_lib
