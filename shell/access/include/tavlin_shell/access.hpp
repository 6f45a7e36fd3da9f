#pragma once
// The access table: which commands a web view may call, from where, and with which scopes.
//
// Threads: a Table is built once (resolve) and immutable afterwards; every function here only
// reads it and may be called from any thread without locks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::access {

// A glob matched against a whole text: '*' stands for any run of characters, "/" included;
// every other character stands for itself.
class Pattern {
 public:
  explicit Pattern(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs around the stars; one piece: no star
};

// An allow list and a deny list of scope values (JSON values; maps keep their key order).
struct Scope {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
};

// One way in which one command may be called. Grants admit the embedded (local) content only.
struct Grant {
  std::optional<std::uint64_t> scope;  // number of a command scope
  std::vector<Pattern> windows;        // matched against the calling window's label
  std::vector<Pattern> webviews;       // matched against the calling web view's label
};

struct Permission {
  std::string identifier;  // "allow-set-size", "deny-set-size", "allow-default-urls", ...
  std::vector<std::string> allow_commands{};
  std::vector<std::string> deny_commands{};
  std::optional<Scope> scope{};
};

// The permissions of one facility. The default set names permissions of this manifest
// ("allow-open-url") or, qualified, of another ("core:app:default").
struct Manifest {
  std::vector<Permission> permissions;
  std::vector<std::string> default_set;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using GrantMap = std::unordered_map<std::string, std::vector<Grant>, TextHash, std::equal_to<>>;

struct Table {
  GrantMap granted;  // full command name ("plugin:store|load") -> its grants
  GrantMap denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // facility namespace -> scope
  bool check_own_commands = false;  // look up commands without the "plugin:" prefix as well
  std::map<std::string, Manifest, std::less<>> manifests;  // "core:window", "opener", ...
};

// Builds a manifest map from JSON. Each manifest is an object:
//   "commands": the facility's commands; each gives "allow-<cmd>" and "deny-<cmd>" ("_" -> "-"),
//   "permissions": further permissions {"identifier", "commands": {"allow", "deny"}, "scope"},
//   "default": the default set.
tavlin_base::Result<std::map<std::string, Manifest, std::less<>>> read_manifests(const Json& document);

// Resolves a capability into a table. The capability is an object:
//   "windows": window patterns, "webviews": web-view patterns (optional),
//   "permissions": references "manifest:permission" ("core:window:allow-set-size", "store:default"),
//   or objects {"identifier": reference, "allow": [...], "deny": [...]} that give the referenced
//   permissions' commands a command scope of their own.
// Command scopes are numbered from 1 in the order they appear; a permission with a scope but no
// command extends its namespace's global scope.
tavlin_base::Result<Table> resolve(std::map<std::string, Manifest, std::less<>> manifests, const Json& capability);

// One call from a web view, as the shell received it.
struct Call {
  std::string_view command;  // "plugin:store|load" or an application command ("start_tunnel")
  std::string_view window;   // label of the calling window
  std::string_view webview;  // label of the calling web view
  bool local = false;        // the content is the application's own embedded page
};

// The scopes an admitted call runs with: the command scopes of the grants that admitted it,
// then its namespace's global scope. Empty for application commands.
struct Scopes {
  std::vector<Json> allow{};
  std::vector<Json> deny{};
};

// Admits or refuses a call before any command code runs. A refusal's text is meant for the page.
tavlin_base::Result<Scopes> check(const Table& table, const Call& call);

// What the URL opener may open: `url` matches the "url" pattern of an allowed entry and of no
// denied one; a call that names an application to open with needs an entry with that "app".
bool opener_allows(const Scopes& scopes, std::string_view url, std::optional<std::string_view> app);

}  // namespace tavlin_shell::access
