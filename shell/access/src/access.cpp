/*
 * Turns JSON facility manifests and one capability into an access Table, then decides per call
 * whether it may run and with which scopes. read_manifests builds each facility's permissions;
 * resolve expands capability references through default sets, numbers command scopes and fills the
 * granted and denied maps, all keyed by "plugin:<namespace>|<command>". check consults the denied
 * map before the granted one, then gathers the scopes of the admitting grants and the namespace's
 * global scope. opener_allows applies those scopes to one URL. Pattern does the glob matching for
 * window labels, web-view labels and URL entries.
 */
#include "tavlin_shell/access.hpp"

#include <algorithm>
#include <utility>

namespace tavlin_shell::access {

namespace {

// full_name builds keys with this prefix, and check both tests for it and strips its length to
// recover the namespace, so the two must agree.
constexpr std::string_view kPluginPrefix = "plugin:";
// Default sets may name other sets; a loop among them must not recurse forever.
constexpr int kMaxSetDepth = 8;

using Manifests = std::map<std::string, Manifest, std::less<>>;

// Example: verb "allow" and command "set_size" give "allow-set-size".
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string name(verb);
  name += '-';
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

// "core:window" holds the built-in namespace "window"; other manifests are named after theirs.
std::string_view namespace_of(std::string_view manifest_key) {
  // Only the "core:" prefix is stripped: "core:window" gives "window", while a bare "core" stays
  // "core".
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) manifest_key.remove_prefix(core.size());
  return manifest_key;
}

// Example: namespace "window" and command "set_size" give "plugin:window|set_size", the key form
// both maps and Call::command use.
std::string full_name(std::string_view name_space, std::string_view command) {
  std::string name(kPluginPrefix);
  name += name_space;
  name += '|';
  name += command;
  return name;
}

// An empty list is accepted. The first item that is not a text fails the whole list, so no partial
// result comes back.
tavlin_base::Result<std::vector<std::string>> read_texts(const Json& value, std::string_view what) {
  if (!value.is_array()) return tavlin_base::fail(std::string(what) + " must be a list of texts");
  std::vector<std::string> texts;
  for (const Json& item : value) {
    if (!item.is_string()) return tavlin_base::fail(std::string(what) + " must be a list of texts");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// A missing "allow" or "deny" leaves that list empty. Entries are copied as given with no check of
// their shape; opener_allows later ignores entries without a text "url".
tavlin_base::Result<Scope> read_scope(const Json& object, std::string_view what) {
  Scope scope;
  for (auto [key, list] : {std::pair{"allow", &scope.allow}, std::pair{"deny", &scope.deny}}) {
    if (!object.contains(key)) continue;
    const Json& values = object.at(key);
    if (!values.is_array()) return tavlin_base::fail(std::string(what) + ": `" + key + "` must be a list");
    list->assign(values.begin(), values.end());
  }
  return scope;
}

// "commands" may hold only "allow", only "deny", both or neither; a permission with neither and no
// scope grants nothing.
tavlin_base::Result<Permission> read_permission(const Json& value, std::string_view manifest) {
  const std::string what = "manifest `" + std::string(manifest) + "`";
  if (!value.is_object() || !value.contains("identifier") || !value.at("identifier").is_string())
    return tavlin_base::fail(what + ": a permission needs an identifier");
  Permission permission{.identifier = value.at("identifier").get<std::string>()};
  if (value.contains("commands")) {
    const Json& commands = value.at("commands");
    if (!commands.is_object()) return tavlin_base::fail(what + ": `commands` must be an object");
    for (auto [key, list] : {std::pair{"allow", &permission.allow_commands},
                             std::pair{"deny", &permission.deny_commands}}) {
      if (!commands.contains(key)) continue;
      auto texts = read_texts(commands.at(key), what + " commands");
      if (!texts) return tavlin_base::fail(texts.error());
      *list = std::move(*texts);
    }
  }
  if (value.contains("scope")) {
    auto scope = read_scope(value.at("scope"), what);
    if (!scope) return tavlin_base::fail(scope.error());
    permission.scope = std::move(*scope);
  }
  return permission;
}

// The permissions a reference stands for, each with the manifest it belongs to.
using Resolved = std::vector<std::pair<std::string_view, const Permission*>>;

// The split is at the last colon, so "core:window:allow-set-size" gives manifest "core:window" and
// permission "allow-set-size". The top call has depth 0, so default sets may nest eight levels
// deep. A loop such as a:default -> b:default -> a:default fails once depth reaches 9.
tavlin_base::Result<void> expand(const Manifests& manifests, std::string_view reference, int depth, Resolved& out) {
  if (depth > kMaxSetDepth) return tavlin_base::fail("permission sets nest too deeply at `" + std::string(reference) + "`");
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos)
    return tavlin_base::fail("permission `" + std::string(reference) + "` names no manifest");
  const std::string_view key = reference.substr(0, colon);
  const std::string_view name = reference.substr(colon + 1);
  const auto manifest = manifests.find(key);
  if (manifest == manifests.end())
    return tavlin_base::fail("unknown manifest `" + std::string(key) + "` in permission `" + std::string(reference) + "`");
  // Unqualified default entries belong to this manifest: "allow-is-visible" in "core:window"
  // becomes "core:window:allow-is-visible". An entry that already holds a colon is used unchanged.
  if (name == "default") {
    for (const std::string& entry : manifest->second.default_set) {
      const std::string qualified =
          entry.find(':') == std::string::npos ? std::string(key) + ":" + entry : entry;
      if (auto done = expand(manifests, qualified, depth + 1, out); !done) return done;
    }
    return {};
  }
  const auto& permissions = manifest->second.permissions;
  // If two permissions share an identifier, the first one wins: the generated allow/deny pairs
  // come before those listed under "permissions".
  const auto found = std::find_if(permissions.begin(), permissions.end(),
                                  [&](const Permission& p) { return p.identifier == name; });
  if (found == permissions.end())
    return tavlin_base::fail("unknown permission `" + std::string(name) + "` in manifest `" + std::string(key) + "`");
  // Both the key view and the permission pointer point into the map given here. They stay valid
  // only while that map is left unchanged, which is why resolve expands against table.manifests.
  out.emplace_back(manifest->first, &*found);
  return {};
}

// Keeps first-seen order and skips values already present, comparing by JSON equality.
void add_unique(std::vector<Json>& list, const std::vector<Json>& values) {
  for (const Json& value : values)
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Every grant resolve adds is a copy of the one base with only its scope set, so grants of one
// command can differ only in scope. Comparing scopes therefore drops exact repeats, such as a
// permission reached through two default sets.
void add_grant(GrantMap& map, const std::string& command, const Grant& grant) {
  auto& grants = map[command];
  const bool known = std::any_of(grants.begin(), grants.end(),
                                 [&](const Grant& g) { return g.scope == grant.scope; });
  if (!known) grants.push_back(grant);
}

// Remote content is never admitted. Otherwise the window label or the web-view label must match,
// so a capability with neither "windows" nor "webviews" admits no call.
bool admits(const Grant& grant, const Call& call) {
  if (!call.local) return false;
  const auto matches = [](const std::vector<Pattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const Pattern& p) { return p.matches(label); });
  };
  return matches(grant.windows, call.window) || matches(grant.webviews, call.webview);
}

// The returned pointer points into `entry` and is valid only while that value lives. A non-object
// entry, a missing key or a non-text value gives nullptr.
const std::string* text_field(const Json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool url_matches(const Json& entry, std::string_view url) {
  const std::string* pattern = text_field(entry, "url");
  return pattern != nullptr && Pattern(*pattern).matches(url);
}

}  // namespace

// Splits at every star: "a*b*c" gives "a", "b", "c"; "*" gives two empty pieces; a text without a
// star gives one piece, itself.
Pattern::Pattern(std::string_view text) : text_(text) {
  std::string_view rest = text;
  for (auto star = rest.find('*'); star != std::string_view::npos; star = rest.find('*')) {
    pieces_.emplace_back(rest.substr(0, star));
    rest.remove_prefix(star + 1);
  }
  pieces_.emplace_back(rest);
}

bool Pattern::matches(std::string_view text) const {
  // One piece means no star, so only exact equality matches.
  if (pieces_.size() == 1) return text == pieces_.front();
  const std::string& head = pieces_.front();
  const std::string& tail = pieces_.back();
  // The length test stops head and tail from sharing characters: "ab*ba" needs at least 4
  // characters, so "aba" fails even though it starts with "ab" and ends with "ba".
  if (text.size() < head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail))
    return false;
  // With '*' the only wildcard, taking each inner piece at its leftmost place never loses a match.
  std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
  // Each inner piece must occur after the previous one within the middle. Example: "a*a*a" on
  // "aaa" leaves middle "a", and inner "a" is found at 0.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    const auto at = middle.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    middle.remove_prefix(at + pieces_[i].size());
  }
  return true;
}

// For each command the manifest gets an "allow-" then a "deny-" permission, followed by the
// explicit permissions. Any malformed manifest fails the whole document.
tavlin_base::Result<Manifests> read_manifests(const Json& document) {
  if (!document.is_object()) return tavlin_base::fail("the manifests must be an object");
  Manifests manifests;
  for (const auto& [key, value] : document.items()) {
    const std::string what = "manifest `" + key + "`";
    if (!value.is_object()) return tavlin_base::fail(what + " must be an object");
    Manifest manifest;
    if (value.contains("commands")) {
      auto commands = read_texts(value.at("commands"), what + " commands");
      if (!commands) return tavlin_base::fail(commands.error());
      for (const std::string& command : *commands) {
        manifest.permissions.push_back({.identifier = permission_name("allow", command),
                                        .allow_commands = {command}});
        manifest.permissions.push_back({.identifier = permission_name("deny", command),
                                        .deny_commands = {command}});
      }
    }
    if (value.contains("permissions")) {
      if (!value.at("permissions").is_array()) return tavlin_base::fail(what + ": `permissions` must be a list");
      for (const Json& item : value.at("permissions")) {
        auto permission = read_permission(item, key);
        if (!permission) return tavlin_base::fail(permission.error());
        manifest.permissions.push_back(std::move(*permission));
      }
    }
    if (value.contains("default")) {
      auto set = read_texts(value.at("default"), what + " default set");
      if (!set) return tavlin_base::fail(set.error());
      manifest.default_set = std::move(*set);
    }
    manifests.emplace(key, std::move(manifest));
  }
  return manifests;
}

// The manifests are moved into the table first, because the Resolved pointers from expand point
// into table.manifests.
tavlin_base::Result<Table> resolve(Manifests manifests, const Json& capability) {
  if (!capability.is_object() || !capability.contains("permissions"))
    return tavlin_base::fail("a capability must be an object with `permissions`");
  Table table;
  table.manifests = std::move(manifests);

  Grant base;
  for (auto [key, list] : {std::pair{"windows", &base.windows}, std::pair{"webviews", &base.webviews}}) {
    if (!capability.contains(key)) continue;
    auto texts = read_texts(capability.at(key), std::string("capability ") + key);
    if (!texts) return tavlin_base::fail(texts.error());
    for (const std::string& text : *texts) list->emplace_back(text);
  }

  const Json& entries = capability.at("permissions");
  if (!entries.is_array()) return tavlin_base::fail("capability permissions must be a list");
  // Numbers are handed out in entry order, and within an entry in expansion order, so the first
  // scope to appear is 1. Example: in the test fixture the scoped "shell:allow-execute" gets 1 and
  // the scoped "opener:allow-open-url" gets 2.
  std::uint64_t next_scope = 1;
  for (const Json& entry : entries) {
    std::string reference;
    std::optional<std::uint64_t> entry_scope;
    if (entry.is_string()) {
      reference = entry.get<std::string>();
    } else if (const std::string* identifier = text_field(entry, "identifier")) {
      reference = *identifier;
      // An object entry gets a scope number only if it carries "allow" or "deny". An
      // identifier-only object behaves like the plain text reference.
      if (entry.contains("allow") || entry.contains("deny")) {
        auto scope = read_scope(entry, "permission `" + reference + "`");
        if (!scope) return tavlin_base::fail(scope.error());
        entry_scope = next_scope++;
        table.command_scopes.emplace(*entry_scope, std::move(*scope));
      }
    } else {
      return tavlin_base::fail("a capability permission must be a text or an object with an identifier");
    }

    Resolved resolved;
    // On failure the whole resolve fails, so a partly filled table is never returned.
    if (auto done = expand(table.manifests, reference, 0, resolved); !done) return tavlin_base::fail(done.error());
    for (const auto& [manifest, permission] : resolved) {
      const std::string_view name_space = namespace_of(manifest);
      std::optional<std::uint64_t> scope = entry_scope;
      const bool has_commands = !permission->allow_commands.empty() || !permission->deny_commands.empty();
      // An entry's own scope overrides the permission's scope entirely: with entry_scope set, the
      // permission's scope goes neither to a command scope nor to the global scope. Without
      // commands, the scope is merged into the namespace's global scope.
      if (!scope && permission->scope) {
        if (has_commands) {
          scope = next_scope++;
          table.command_scopes.emplace(*scope, *permission->scope);
        } else {
          Scope& global = table.global_scopes[std::string(name_space)];
          add_unique(global.allow, permission->scope->allow);
          add_unique(global.deny, permission->scope->deny);
        }
      }
      // Deny grants carry the same window and web-view patterns, so a denial only applies to calls
      // that those patterns admit.
      Grant grant = base;
      grant.scope = scope;
      for (const std::string& command : permission->allow_commands)
        add_grant(table.granted, full_name(name_space, command), grant);
      for (const std::string& command : permission->deny_commands)
        add_grant(table.denied, full_name(name_space, command), grant);
    }
  }
  return table;
}

tavlin_base::Result<Scopes> check(const Table& table, const Call& call) {
  // Application commands from local content skip the table unless check_own_commands is set. From
  // remote content they fall through to the lookup, and since no key lacks the prefix they are
  // refused as "not allowed".
  const bool facility = call.command.starts_with(kPluginPrefix);
  if (!facility && !table.check_own_commands && call.local) return Scopes{};
  const std::string name(call.command);

  // The denied map is checked first, so a deny that admits the call wins over any grant.
  if (const auto denied = table.denied.find(call.command); denied != table.denied.end()) {
    const auto& grants = denied->second;
    if (std::any_of(grants.begin(), grants.end(), [&](const Grant& g) { return admits(g, call); }))
      return tavlin_base::fail("Command " + name + " denied");
  }
  const auto granted = table.granted.find(call.command);
  if (granted == table.granted.end()) return tavlin_base::fail("Command " + name + " not allowed");

  Scopes scopes;
  std::vector<std::uint64_t> taken;
  bool admitted = false;
  for (const Grant& grant : granted->second) {
    if (!admits(grant, call)) continue;
    admitted = true;
    // A grant without a scope still admits the call but adds no scopes. Each scope number is added
    // once, even if several admitting grants carry it.
    if (!grant.scope || std::find(taken.begin(), taken.end(), *grant.scope) != taken.end()) continue;
    taken.push_back(*grant.scope);
    if (const auto found = table.command_scopes.find(*grant.scope); found != table.command_scopes.end()) {
      add_unique(scopes.allow, found->second.allow);
      add_unique(scopes.deny, found->second.deny);
    }
  }
  if (!admitted) {
    return tavlin_base::fail("Command " + name + " not allowed in window `" + std::string(call.window) + "` from " +
                (call.local ? "local" : "remote") + " content");
  }
  // Only application commands reach this point when check_own_commands is set; they have no
  // namespace and get no global scope.
  if (!facility) return scopes;
  // Example: "plugin:window|set_size" gives "window". Without a '|' the whole rest after the
  // prefix is taken.
  std::string_view name_space = call.command.substr(kPluginPrefix.size());
  name_space = name_space.substr(0, name_space.find('|'));
  if (const auto global = table.global_scopes.find(name_space); global != table.global_scopes.end()) {
    add_unique(scopes.allow, global->second.allow);
    add_unique(scopes.deny, global->second.deny);
  }
  return scopes;
}

// A deny entry rules the URL out whatever the app. An allow entry needs a matching "url" and the
// right "app" field.
bool opener_allows(const Scopes& scopes, std::string_view url, std::optional<std::string_view> app) {
  if (std::any_of(scopes.deny.begin(), scopes.deny.end(), [&](const Json& e) { return url_matches(e, url); }))
    return false;
  return std::any_of(scopes.allow.begin(), scopes.allow.end(), [&](const Json& entry) {
    if (!url_matches(entry, url)) return false;
    const std::string* entry_app = text_field(entry, "app");
    // With an app, the entry must name that same app; without one, only entries that name no app
    // count. So "x:1" is refused when the sole entry for it names "viewer" and no app is given.
    return app ? entry_app != nullptr && *entry_app == *app : entry_app == nullptr;
  });
}

}  // namespace tavlin_shell::access
