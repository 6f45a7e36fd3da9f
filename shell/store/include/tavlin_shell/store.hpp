#pragma once
// The key-value store facility: JSON object files (settings.json, presets.json) in the data
// directory, one in-memory store per file for the whole process, shared by every user (the
// page's `plugin:store|...` commands and the tray's C++ calls), so a save by either writes the
// keys of both. Nothing is written until a save; a save replaces the whole file atomically.
//
// Threads: every member of Store and Stores may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::store {

// One file's store. Keys keep the order in which they were first set.
class Store {
 public:
  // Use Stores::open; `entries` is a JSON object.
  Store(std::filesystem::path file, Json entries);

  const std::filesystem::path& file() const { return file_; }

  std::optional<Json> get(std::string_view key) const;
  void set(std::string key, Json value);
  bool has(std::string_view key) const;
  bool remove(std::string_view key);  // whether the key was there
  void clear();
  std::vector<std::string> keys() const;
  std::vector<Json> values() const;
  Json entries() const;  // [[key, value], ...]
  std::size_t length() const;

  // Writes every entry to the file: a temporary file in the same directory, flushed to disk,
  // then renamed over the file, so a crash leaves the old file or the new one, never half of
  // one. On failure the file is untouched and the temporary file removed. Creates the directory.
  // Temporary files that a save of this file left behind when its process ended are removed
  // here and when the file is first opened.
  tavlin_base::Result<void> save() const;
  // Replaces the entries with the file's (a missing file gives none). A file that cannot be
  // read or is not a JSON object fails and leaves the entries as they were.
  tavlin_base::Result<void> reload();

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;       // entries_
  mutable std::mutex save_mutex_;  // one save at a time, in the order their snapshots were taken
  Json entries_;
};

// The facility: the process's stores by file, and the page's commands.
class Stores {
 public:
  // Files inside `closed_dirs` (absolute paths) belong to other parts of the application: no
  // store opens them.
  explicit Stores(std::filesystem::path data_dir, std::vector<std::filesystem::path> closed_dirs = {});

  // The store of `path` (relative to the data directory, no "..", no control characters, not
  // inside a closed directory), read from disk on first use and shared from then on. A file that
  // cannot be read, is not a regular file, is larger than 4 MiB, is not a JSON object (an empty
  // file counts as empty) or nests deeper than max_json_depth fails with a text naming it and is
  // left as it is; nothing is kept, so a later open reads it again. The read holds no lock: one
  // file that never answers holds up no other store.
  tavlin_base::Result<std::shared_ptr<Store>> open(std::string_view path);

  // Shorthands for the tray.
  tavlin_base::Result<std::optional<Json>> get(std::string_view path, std::string_view key);
  tavlin_base::Result<void> set(std::string_view path, std::string key, Json value);
  tavlin_base::Result<void> save(std::string_view path);

  // `plugin:store|<command>` with its JSON arguments (lower camel case keys): load {path} -> rid;
  // get_store {path} -> rid or null; get {rid, key} -> [value, exists]; set {rid, key, value};
  // has, delete {rid, key} -> bool; clear, reset, reload, save {rid}; keys, values, entries,
  // length {rid}. Resource ids are per process; one per store.
  tavlin_base::Result<Json> invoke(std::string_view command, const Json& args);

 private:
  tavlin_base::Result<std::filesystem::path> resolve(std::string_view path) const;
  tavlin_base::Result<std::shared_ptr<Store>> by_rid(std::string_view command, const Json& args);
  std::uint32_t rid_for(const std::shared_ptr<Store>& store);  // under mutex_

  std::filesystem::path data_dir_;
  std::vector<std::filesystem::path> closed_dirs_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> by_file_;
  std::map<std::uint32_t, std::shared_ptr<Store>> by_rid_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace tavlin_shell::store
