/*
 * Keeps key-value stores, each held in memory as one JSON object and backed by one file under a
 * data directory. `Stores` turns a relative path into a file, shares one `Store` per file among
 * all callers, and hands out numeric resource ids for the page's commands. `invoke` dispatches
 * those commands: `load` or `get_store` yields an id, and every other command needs that id first.
 * A `Store` changes only in memory until `save` writes the whole object atomically and sweeps
 * abandoned temporaries. `reload` replaces memory only when the file reads cleanly.
 */
#include "tavlin_shell/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <system_error>

#include "tavlin_base/file.hpp"

namespace tavlin_shell::store {
namespace {

namespace fs = std::filesystem;

// Wording of an errno value through the generic category, used for the reason in a failed save.
std::string errno_text(int error) { return std::generic_category().message(error); }

// Far beyond any store the page keeps; a larger file is refused rather than read into memory.
constexpr std::size_t kStoreLimit = 4 * 1024 * 1024;

// The file's entries: a missing file and an empty one have none; anything but a JSON object, and
// anything that is not a regular file within the limit, is an error.
tavlin_base::Result<Json> read_entries(const fs::path& file) {
  // The limit is passed down, so an oversized file is refused by the reader. Its text arrives in
  // `read.failure`.
  tavlin_base::FileRead read = tavlin_base::read_regular_file(file, kStoreLimit);
  if (!read.content) {
    // ENOENT is the only read failure that counts as empty, so a store that was never saved opens
    // with no entries and no file is created.
    if (read.error == ENOENT) return Json::object();
    return tavlin_base::fail("failed to read store file " + file.string() + ": " + read.failure);
  }
  const std::string& content = *read.content;
  // Whitespace only, such as " \n\t", counts as empty like "". `find_first_not_of` finds nothing
  // in both and returns npos.
  if (content.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  bool too_deep = false;
  Json entries = parse_json_within_depth(content, too_deep);
  // The depth flag is checked before `is_discarded`, so an over-deep text is reported as nesting
  // and not as invalid JSON.
  if (too_deep) return tavlin_base::fail("failed to load store file " + file.string() + ": nested too deeply");
  if (entries.is_discarded())
    return tavlin_base::fail("failed to load store file " + file.string() + ": not valid JSON");
  // Arrays, strings and null are refused, so `entries_` is always an object. `find`, `items` and
  // `erase` in `Store` rely on that.
  if (!entries.is_object())
    return tavlin_base::fail("failed to load store file " + file.string() + ": not a JSON object");
  return entries;
}

// The store's wording of a failed save: "failed to save store file PATH: STEP: REASON".
tavlin_base::Result<void> write_atomically(const fs::path& file, const std::string& content) {
  // The file is written with mode 0600. Example text: "failed to save store file /d/settings.json:
  // STEP: No space left on device".
  return tavlin_base::write_file_atomically(file, content, 0600, [&](const tavlin_base::WriteFailure& failure) {
    return "failed to save store file " + file.string() + ": " + std::string(tavlin_base::step_name(failure.step)) +
           ": " + errno_text(failure.error);
  });
}

// Temporaries left by saves that never reached their rename; untouched for a minute, no save of
// another process is writing them any more.
void remove_abandoned_temporaries(const fs::path& file) {
  // One minute is the age after which a temporary counts as abandoned. Younger ones are left
  // alone.
  tavlin_base::remove_abandoned_temporaries(file, std::chrono::minutes(1));
}

// Argument reading; the texts begin "invalid args `KEY` for command `NAME`: ".
tavlin_base::Error invalid(std::string_view key, std::string_view command, std::string_view reason) {
  return tavlin_base::fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
              "`: " + std::string(reason));
}

// A missing key and an `args` that is not an object, such as [1], give the same "missing required
// key" error.
tavlin_base::Result<Json> arg(const Json& args, std::string_view key, std::string_view command) {
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) return *it;
  }
  return invalid(key, command,
                 "command " + std::string(command) + " missing required key " + std::string(key));
}

// Describes a value for type errors. A string is quoted, a number or boolean is shown in backticks
// (3 gives "integer `3`"), and anything else gives only its type name, such as "null".
std::string type_of(const Json& value) {
  if (value.is_string()) return "string \"" + value.get<std::string>() + "\"";
  if (value.is_number_float()) return "floating point `" + value.dump() + "`";
  if (value.is_number_integer()) return "integer `" + value.dump() + "`";
  if (value.is_boolean()) return "boolean `" + value.dump() + "`";
  return std::string(value.type_name());
}

tavlin_base::Result<std::string> string_arg(const Json& args, std::string_view key, std::string_view command) {
  auto value = arg(args, key, command);
  if (!value) return tavlin_base::fail(value.error());
  if (!value->is_string())
    return invalid(key, command, "invalid type: " + type_of(*value) + ", expected a string");
  return value->get<std::string>();
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to "\xC2\x9F" in UTF-8). A
// NUL would end the name where the system reads it, so "settings.json\0" would be a second store
// of "settings.json".
bool has_control_character(std::string_view text) {
  // A trailing 0xC2 with no byte after it is not a C1 control; the bound check keeps `text[i + 1]`
  // inside the view.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

// Both lexically normal; `dir` has no trailing separator.
bool is_within(const fs::path& path, const fs::path& dir) {
  // Elementwise: `dir` must be a prefix of `path` element by element. /d/cli-home/token is within
  // /d/cli-home, /d/cli-home2 is not, and /d/cli-home itself is. An empty `dir` would match every
  // path.
  return std::mismatch(dir.begin(), dir.end(), path.begin(), path.end()).first == dir.end();
}

}  // namespace

// `entries` must be a JSON object; `read_entries` gives only objects.
Store::Store(fs::path file, Json entries) : file_(std::move(file)), entries_(std::move(entries)) {}

// Returns a copy, so the caller holds nothing into `entries_` once the lock is released.
std::optional<Json> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, Json value) {
  std::lock_guard lock(mutex_);
  entries_[std::move(key)] = std::move(value);
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Resets to an empty object, not null, which keeps the object invariant that the other methods
// rely on.
void Store::clear() {
  std::lock_guard lock(mutex_);
  entries_ = Json::object();
}

// Keys come in the object's own iteration order, the same order `values` and `entries` use.
std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& item : entries_.items()) out.push_back(item.key());
  return out;
}

std::vector<Json> Store::values() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// Each entry is a two-element array [key, value], for example [["theme","dark"]].
Json Store::entries() const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& item : entries_.items()) out.push_back(Json::array({item.key(), item.value()}));
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// `save_mutex_` orders whole saves, each write with its sweep. `mutex_` is held only while
// dumping, so `get` and `set` are not blocked while the disk is written.
tavlin_base::Result<void> Store::save() const {
  std::lock_guard saving(save_mutex_);
  std::string content;
  {
    std::lock_guard lock(mutex_);
    // Indent of 2 plus a trailing newline. The snapshot is taken before writing, so a `set` during
    // the write goes into the next save.
    content = entries_.dump(2) + "\n";
  }
  tavlin_base::Result<void> written = write_atomically(file_, content);
  // The sweep runs whether or not the write succeeded; the write's result is what is returned.
  remove_abandoned_temporaries(file_);
  return written;
}

// The file is read without the lock. On a failed read `entries_` keeps its old content.
tavlin_base::Result<void> Store::reload() {
  auto entries = read_entries(file_);
  if (!entries) return tavlin_base::fail(entries.error());
  std::lock_guard lock(mutex_);
  entries_ = std::move(*entries);
  return {};
}

Stores::Stores(fs::path data_dir, std::vector<fs::path> closed_dirs)
    : data_dir_(std::move(data_dir)), closed_dirs_(std::move(closed_dirs)) {
  // An empty closed directory would match every path in `is_within` and refuse every store, so it
  // is dropped.
  std::erase_if(closed_dirs_, [](const fs::path& dir) { return dir.empty(); });
  for (fs::path& dir : closed_dirs_) {
    dir = dir.lexically_normal();
    // Meets `is_within`'s precondition: "/d/cli-home/" normalizes with an empty file name, and
    // `parent_path` gives "/d/cli-home".
    if (!dir.has_filename()) dir = dir.parent_path();
  }
}

tavlin_base::Result<fs::path> Stores::resolve(std::string_view path) const {
  // Quoted as JSON, so that a control character shows as an escape.
  auto refused = [&](std::string_view reason) {
    // The replace handler keeps invalid UTF-8 from throwing while the path is quoted.
    return tavlin_base::fail("invalid store path " + Json(std::string(path)).dump(-1, ' ', false, Json::error_handler_t::replace) +
                ": " + std::string(reason));
  };
  if (has_control_character(path)) return refused("control characters are not allowed");
  // "./settings.json" becomes "settings.json", and "a/../../x.json" becomes "../x.json", which the
  // first-element check refuses.
  fs::path relative = fs::path(path).lexically_normal();
  // This refuses "" and absolute paths such as /etc/passwd. It also refuses "." and "a/.." (both
  // normalize to "."), and a trailing separator, which leaves an empty file name.
  bool inside = !path.empty() && relative.is_relative() && !relative.empty() &&
                *relative.begin() != ".." && relative.filename() != "." &&
                !relative.filename().empty();
  if (!inside) return refused("a file name inside the data directory is expected");
  // The closed-directory check uses the normalized full path, so "x/../cli-home/./token" is
  // refused like "cli-home/token".
  fs::path file = (data_dir_ / relative).lexically_normal();
  for (const fs::path& dir : closed_dirs_) {
    // A path naming the closed directory itself, such as "cli-home", is refused too.
    if (is_within(file, dir)) return refused("the directory " + dir.filename().string() + " is not open to the store");
  }
  // The path returned here keys `by_file_`. Because `relative` is normalized, "./settings.json"
  // and "settings.json" share one `Store`.
  return data_dir_ / relative;
}

// A failed read caches nothing, so the next open of the same path reads the file again, for
// instance after the user repairs it.
tavlin_base::Result<std::shared_ptr<Store>> Stores::open(std::string_view path) {
  auto file = resolve(path);
  if (!file) return tavlin_base::fail(file.error());
  {
    std::lock_guard lock(mutex_);
    if (auto it = by_file_.find(*file); it != by_file_.end()) return it->second;
  }
  // Read without the lock, so that a file that is slow to read holds up no other store. Two
  // first loads of one file may both read it; the first to finish is kept.
  remove_abandoned_temporaries(*file);
  // Temporaries are swept before the read.
  auto entries = read_entries(*file);
  if (!entries) return tavlin_base::fail(entries.error());
  std::lock_guard lock(mutex_);
  // `try_emplace` keeps an entry that a concurrent first load inserted meanwhile and discards this
  // read.
  return by_file_.try_emplace(*file, std::make_shared<Store>(*file, std::move(*entries))).first->second;
}

tavlin_base::Result<std::optional<Json>> Stores::get(std::string_view path, std::string_view key) {
  auto store = open(path);
  if (!store) return tavlin_base::fail(store.error());
  return (*store)->get(key);
}

// Goes through `open`, so a file that cannot be read gets no `Store`. A later `save` by path then
// fails too, and the file on disk is never replaced.
tavlin_base::Result<void> Stores::set(std::string_view path, std::string key, Json value) {
  auto store = open(path);
  if (!store) return tavlin_base::fail(store.error());
  (*store)->set(std::move(key), std::move(value));
  return {};
}

tavlin_base::Result<void> Stores::save(std::string_view path) {
  auto store = open(path);
  if (!store) return tavlin_base::fail(store.error());
  return (*store)->save();
}

// Callers hold `mutex_`. The linear search gives one store the same id on every `load` or
// `get_store`.
std::uint32_t Stores::rid_for(const std::shared_ptr<Store>& store) {
  for (const auto& [rid, known] : by_rid_)
    if (known == store) return rid;
  std::uint32_t rid = next_rid_++;
  by_rid_.emplace(rid, store);
  return rid;
}

tavlin_base::Result<std::shared_ptr<Store>> Stores::by_rid(std::string_view command, const Json& args) {
  auto value = arg(args, "rid", command);
  if (!value) return tavlin_base::fail(value.error());
  // Unsigned and non-negative signed integers pass. Strings, floats and negative numbers are
  // refused as a type error.
  bool unsigned_integer = value->is_number_unsigned() ||
                          (value->is_number_integer() && value->get<std::int64_t>() >= 0);
  if (!unsigned_integer)
    return invalid("rid", command, "invalid type: " + type_of(*value) + ", expected u32");
  auto rid = value->get<std::uint64_t>();
  std::lock_guard lock(mutex_);
  // An id above UINT32_MAX is reported as unknown rather than cast, so 2^32 + 1 does not turn into
  // 1.
  auto it = rid > UINT32_MAX ? by_rid_.end() : by_rid_.find(static_cast<std::uint32_t>(rid));
  if (it == by_rid_.end()) return tavlin_base::fail("resource id " + std::to_string(rid) + " is invalid");
  return it->second;
}

tavlin_base::Result<Json> Stores::invoke(std::string_view command, const Json& args) {
  if (command == "load" || command == "get_store") {
    auto path = string_arg(args, "path", command);
    if (!path) return tavlin_base::fail(path.error());
    // `get_store` only looks up: it never opens or reads a file, and it answers null for a store
    // not loaded yet.
    if (command == "get_store") {
      auto file = resolve(*path);
      if (!file) return tavlin_base::fail(file.error());
      std::lock_guard lock(mutex_);
      auto it = by_file_.find(*file);
      if (it == by_file_.end()) return Json(nullptr);
      return Json(rid_for(it->second));
    }
    auto store = open(*path);
    if (!store) return tavlin_base::fail(store.error());
    std::lock_guard lock(mutex_);
    return Json(rid_for(*store));
  }

  bool known = command == "get" || command == "set" || command == "has" || command == "delete" ||
               command == "clear" || command == "reset" || command == "reload" ||
               command == "save" || command == "keys" || command == "values" ||
               command == "entries" || command == "length";
  // An unknown command is refused before `rid` is read, so "open" with a valid id still reports
  // "not found".
  if (!known) return tavlin_base::fail("Command plugin:store|" + std::string(command) + " not found");

  auto store = by_rid(command, args);
  if (!store) return tavlin_base::fail(store.error());
  Store& s = **store;

  if (command == "get" || command == "has" || command == "delete" || command == "set") {
    auto key = string_arg(args, "key", command);
    if (!key) return tavlin_base::fail(key.error());
    if (command == "get") {
      auto value = s.get(*key);
      // A [value, found] pair tells a stored null ([null, true]) from a missing key ([null,
      // false]).
      return Json::array({value ? *value : Json(nullptr), value.has_value()});
    }
    if (command == "has") return Json(s.has(*key));
    if (command == "delete") return Json(s.remove(*key));
    // The value is read only after the key has passed, and it may be any JSON, null included.
    auto value = arg(args, "value", command);
    if (!value) return tavlin_base::fail(value.error());
    s.set(std::move(*key), std::move(*value));
    return Json(nullptr);
  }
  // No defaults are configured, so a reset leaves the store empty like a clear.
  if (command == "clear" || command == "reset") {
    s.clear();
    return Json(nullptr);
  }
  if (command == "reload" || command == "save") {
    auto done = command == "save" ? s.save() : s.reload();
    if (!done) return tavlin_base::fail(done.error());
    return Json(nullptr);
  }
  if (command == "keys") return Json(s.keys());
  if (command == "values") return Json(s.values());
  if (command == "entries") return s.entries();
  // `length` is the only known command left at this point.
  return Json(s.length());
}

}  // namespace tavlin_shell::store
