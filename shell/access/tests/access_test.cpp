/*
 * Exercises the access table end to end. Pattern cases cover glob matching. A small set of
 * manifests in the real shape is resolved against one capability, and the tests check the
 * resulting names, grants, scope numbering and global scopes, the errors for unresolvable
 * references, the admission and refusal texts from check, and the URL decisions of opener_allows.
 */
#include "tavlin_shell/access.hpp"

#include <gtest/gtest.h>

namespace tavlin_shell::access {
namespace {

TEST(Pattern, MatchesTheWholeTextWithStarsSpanningSlashes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Stars may stand for an empty run: "*" gives two empty pieces and matches "". With head "a",
  // tail "c" and inner "b", "acb" fails because its middle is empty.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"https://*", "https://a.b/c/d?e=f#g", true},
      {"https://*", "http://a.b", false},
      {"http://127.0.0.1:*", "http://127.0.0.1:4040", true},
      {"http://127.0.0.1:*", "http://127.0.0.2:4040", false},
      {"*.tavlin.dev/*", "https://app.tavlin.dev/x", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"ab*ba", "aba", false},  // head and tail must not share characters
      {"a*a*a", "aaa", true},
      {"a?c", "abc", false},  // '?' is literal
      {"a?c", "a?c", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Pattern(c.pattern).matches(c.text), c.matches) << c.pattern << " vs " << c.text;
}

// Two facilities in the shape of the real manifests: a built-in namespace under "core:" and a
// facility with a scoped permission that names no command.
const char* const kManifests = R"({
  "core": {"default": ["core:window:default"]},
  "core:window": {"commands": ["set_size", "close", "is_visible"], "default": ["allow-is-visible"]},
  "opener": {
    "commands": ["open_url", "open_path"],
    "permissions": [{"identifier": "allow-default-urls", "scope": {"allow": [{"url": "https://*"}]}}],
    "default": ["allow-open-url", "allow-default-urls"]
  },
  "shell": {"commands": ["execute", "open"], "default": ["allow-open"]}
})";

// Builds the table from kManifests and the given capability, reporting either step's error text if
// it fails.
Table fixture_table(Json capability) {
  auto manifests = read_manifests(Json::parse(kManifests));
  EXPECT_TRUE(manifests) << manifests.error();
  auto table = resolve(std::move(*manifests), capability);
  EXPECT_TRUE(table) << table.error();
  return std::move(*table);
}

// One capability for window "main": a nested default set, a plain and a scoped grant of the same
// command, a default set that yields a global scope, a second scoped grant and a deny.
Table fixture_table() {
  return fixture_table(Json::parse(R"({
    "windows": ["main"],
    "permissions": [
      "core:default",
      "core:window:allow-set-size",
      "shell:allow-execute",
      {"identifier": "shell:allow-execute", "allow": [{"name": "binaries/tavlin", "sidecar": true, "args": true}]},
      "opener:default",
      {"identifier": "opener:allow-open-url", "allow": [{"url": "http://127.0.0.1:*"}]},
      "opener:deny-open-path"
    ]
  })"));
}

TEST(Resolve, ComposesGrantsScopesAndPermissionNames) {
  const Table table = fixture_table();

  // Underscores become dashes in permission names; each command has an allow and a deny.
  const auto& window = table.manifests.at("core:window").permissions;
  // Three commands, each with an allow and a deny permission, give 6.
  ASSERT_EQ(window.size(), 6u);
  EXPECT_EQ(window[0].identifier, "allow-set-size");
  EXPECT_EQ(window[1].identifier, "deny-set-size");
  // Two commands give four generated permissions, plus "allow-default-urls".
  EXPECT_EQ(table.manifests.at("opener").permissions.size(), 5u);

  // Nested default sets expand; the built-in namespace drops its "core:" prefix.
  EXPECT_TRUE(table.granted.contains("plugin:window|is_visible"));
  // "core:default" names "core:window:default", whose "allow-is-visible" is qualified to
  // "core:window:allow-is-visible" and keyed under namespace "window".
  EXPECT_TRUE(table.granted.contains("plugin:window|set_size"));
  EXPECT_FALSE(table.granted.contains("plugin:window|close"));
  // "shell:default" is never referenced, so its "allow-open" grants nothing.
  EXPECT_FALSE(table.granted.contains("plugin:shell|open"));

  // Scoped entries are numbered in order; a plain grant beside a scoped one stays separate.
  ASSERT_EQ(table.command_scopes.size(), 2u);
  // Scope 1 comes from the scoped "shell:allow-execute" entry and scope 2 from the scoped
  // "opener:allow-open-url" entry. The plain "opener:default" takes no number, because its scoped
  // permission has no commands.
  EXPECT_EQ(table.command_scopes.at(1).allow.at(0).at("name"), "binaries/tavlin");
  EXPECT_EQ(table.command_scopes.at(2).allow.at(0).at("url"), "http://127.0.0.1:*");
  const auto& execute = table.granted.at("plugin:shell|execute");
  ASSERT_EQ(execute.size(), 2u);
  // The plain entry comes first and has no scope; the scoped entry adds a second grant, since the
  // scopes differ.
  EXPECT_FALSE(execute[0].scope);
  EXPECT_EQ(execute[1].scope, 1u);

  // A scoped permission without commands becomes its namespace's global scope.
  ASSERT_EQ(table.global_scopes.size(), 1u);
  // "allow-default-urls" has a scope but no command, so it merges into "opener" instead of taking
  // a number.
  EXPECT_EQ(table.global_scopes.at("opener").allow, (std::vector<Json>{Json{{"url", "https://*"}}}));
  // Deny permissions fill the denied map with the same full names.
  EXPECT_TRUE(table.denied.contains("plugin:opener|open_path"));
}

TEST(Resolve, RefusesReferencesItCannotResolve) {
  auto manifests = read_manifests(Json::parse(R"({
    "a": {"commands": ["x"], "default": ["b:default"]},
    "b": {"default": ["a:default"]}
  })"));
  ASSERT_TRUE(manifests);
  struct Case {
    const char* reference;
    const char* error;
  };
  // The last case loops a:default through b:default back to itself; only the prefix is compared,
  // since the message ends with the reference at which the depth ran out.
  const Case cases[] = {
      {"missing:allow-x", "unknown manifest `missing` in permission `missing:allow-x`"},
      {"a:allow-y", "unknown permission `allow-y` in manifest `a`"},
      {"allow-x", "permission `allow-x` names no manifest"},
      {"a:default", "permission sets nest too deeply at `"},  // a loop of default sets
  };
  for (const Case& c : cases) {
    const Json capability = {{"windows", {"main"}}, {"permissions", {c.reference}}};
    auto table = resolve(*manifests, capability);
    ASSERT_FALSE(table) << c.reference;
    EXPECT_TRUE(table.error().starts_with(c.error)) << table.error();
  }
  // A "commands" value that is a text, not a list, fails read_manifests; the number 7 is neither a
  // reference text nor an object with an identifier.
  EXPECT_FALSE(read_manifests(Json::parse(R"({"a": {"commands": "x"}})")));
  EXPECT_FALSE(resolve(*manifests, Json::parse(R"({"permissions": [7]})")));
}

TEST(Check, AdmitsGrantedCallsFromTheMainWindowsLocalContentOnly) {
  const Table table = fixture_table();
  struct Case {
    const char* command;
    const char* window;
    bool local;
    const char* error;  // nullptr: admitted
  };
  const Case cases[] = {
      {"plugin:window|set_size", "main", true, nullptr},
      {"start_tunnel", "main", true, nullptr},  // application commands are not looked up
      {"start_tunnel", "other", true, nullptr},
      {"start_tunnel", "main", false, "Command start_tunnel not allowed"},
      {"plugin:window|close", "main", true, "Command plugin:window|close not allowed"},
      {"plugin:nothing|here", "main", true, "Command plugin:nothing|here not allowed"},
      {"plugin:window|set_size", "other", true,
       "Command plugin:window|set_size not allowed in window `other` from local content"},
      {"plugin:window|set_size", "main", false,
       "Command plugin:window|set_size not allowed in window `main` from remote content"},
      {"plugin:opener|open_path", "main", true, "Command plugin:opener|open_path denied"},
  };
  // The call uses the window label as the web-view label too, so only the window patterns decide
  // here.
  for (const Case& c : cases) {
    auto admitted = check(table, {.command = c.command, .window = c.window, .webview = c.window, .local = c.local});
    if (c.error == nullptr) {
      EXPECT_TRUE(admitted) << c.command << " from " << c.window << ": " << admitted.error();
    } else {
      ASSERT_FALSE(admitted) << c.command << " from " << c.window;
      EXPECT_EQ(admitted.error(), c.error);
    }
  }
}

TEST(Check, OwnCommandCheckAndWebViewPatterns) {
  Table table = fixture_table(Json::parse(
      R"({"webviews": ["panel-*"], "permissions": ["core:window:allow-set-size"]})"));
  // This capability lists no windows, so only the web-view label can admit: "panel-1" matches
  // "panel-*", while "main" does not.
  EXPECT_TRUE(check(table, {"plugin:window|set_size", "main", "panel-1", true}));
  EXPECT_FALSE(check(table, {"plugin:window|set_size", "main", "main", true}));

  // With own commands checked, "start_tunnel" is looked up like any other command and is refused,
  // since no grant names it.
  table.check_own_commands = true;
  auto own = check(table, {"start_tunnel", "main", "panel-1", true});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Command start_tunnel not allowed");
}

TEST(Check, HandsOverCommandScopesThenTheGlobalScope) {
  const Table table = fixture_table();
  auto open_url = check(table, {"plugin:opener|open_url", "main", "main", true});
  ASSERT_TRUE(open_url) << open_url.error();
  // Scope 2 from the grant comes first, then the opener global scope, in the order check appends
  // them.
  const std::vector<Json> expected{Json{{"url", "http://127.0.0.1:*"}}, Json{{"url", "https://*"}}};
  EXPECT_EQ(open_url->allow, expected);

  auto execute = check(table, {"plugin:shell|execute", "main", "main", true});
  ASSERT_TRUE(execute);
  // Only scope 1 is added: the plain grant has no scope, and "shell" has no global scope.
  ASSERT_EQ(execute->allow.size(), 1u);
  EXPECT_EQ(execute->allow[0].at("name"), "binaries/tavlin");

  auto app_command = check(table, {"start_tunnel", "main", "main", true});
  ASSERT_TRUE(app_command);
  EXPECT_TRUE(app_command->allow.empty());
}

TEST(Scopes, OpenerMatchesUrlPatternsAndTheApplicationToOpenWith) {
  const Scopes scopes{
      .allow = {Json{{"url", "https://*"}}, Json{{"url", "mailto:*"}}, Json{{"url", "x:*"}, {"app", "viewer"}}},
      .deny = {Json{{"url", "https://blocked.example/*"}}},
  };
  EXPECT_TRUE(opener_allows(scopes, "https://a.example/p?q=1", std::nullopt));
  EXPECT_TRUE(opener_allows(scopes, "mailto:a@b.c", std::nullopt));
  EXPECT_FALSE(opener_allows(scopes, "file:///etc/passwd", std::nullopt));
  EXPECT_FALSE(opener_allows(scopes, "https://blocked.example/x", std::nullopt));
  EXPECT_FALSE(opener_allows(scopes, "https://a.example", std::string_view("firefox")));
  EXPECT_TRUE(opener_allows(scopes, "x:1", std::string_view("viewer")));
  EXPECT_FALSE(opener_allows(scopes, "x:1", std::nullopt));
  // With no allow entries, nothing is allowed.
  EXPECT_FALSE(opener_allows(Scopes{}, "https://a.example", std::nullopt));
}

}  // namespace
}  // namespace tavlin_shell::access
