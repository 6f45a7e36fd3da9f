/*
 * Drives `Stores` through both `invoke` and the path-based calls, in a temporary home where no
 * directory exists beforehand. The tests check that callers share stores and that empty files
 * load. They run each command and check that reloads keep memory on a failed read. They check
 * refusal of corrupt files, that a failed save leaves the file alone, and the sweep of abandoned
 * temporaries. A concurrency test saves from several threads at once, and a final test covers
 * argument errors. Each test builds its own `Stores` over `data_`.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavlin_shell/store.hpp"
#include "tavlin_test/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_shell::Json;
using tavlin_shell::store::Stores;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is built here: the data directory is left for the code under test to create.
    data_ = root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop";
  }

  // The concurrency reader treats empty text as nothing to check, which covers the time before the
  // first save creates the file.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Parent directories are made first, since the fixture creates none.
  static void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  // A failed command fails the test but returns null, so the remaining checks still run.
  static Json call(Stores& stores, std::string_view command, const Json& args) {
    auto result = stores.invoke(command, args);
    EXPECT_TRUE(result) << command << ": " << result.error();
    return result ? *result : Json();
  }
  // Sorted names let a test assert that no temporary file was left beside the stores.
  std::vector<std::string> files_in_data_dir() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(data_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Variables only: nothing exists until the code under test makes it.
  tavlin_test::TempHome home_{tavlin_test::TempHome::Dirs::Absent};
  // Declared after `home_`, so `home_` is built first and `root()` is valid.
  fs::path root_ = home_.root();
  fs::path data_;
};

TEST_F(StoreTest, PageAndTrayShareOneStorePerFile) {
  Stores stores(data_);
  Json rid = call(stores, "load", {{"path", "settings.json"}});
  // The relative path is normalized, so "./settings.json" resolves to the same file and the same
  // id.
  EXPECT_EQ(call(stores, "load", {{"path", "./settings.json"}}), rid);
  EXPECT_EQ(call(stores, "get_store", {{"path", "settings.json"}}), rid);
  // `get_store` does not load, so a store never loaded yields null.
  EXPECT_EQ(call(stores, "get_store", {{"path", "presets.json"}}), Json(nullptr));
  Json presets = call(stores, "load", {{"path", "presets.json"}});
  EXPECT_NE(presets, rid);

  call(stores, "set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}});
  // A by-path `set` reaches the same `Store` object as the id, so each side sees the other's keys.
  ASSERT_TRUE(stores.set("settings.json", "logLevel", "debug"));
  EXPECT_EQ(stores.get("settings.json", "theme").value(), Json("dark"));
  EXPECT_EQ(call(stores, "get", {{"rid", rid}, {"key", "logLevel"}}), Json::array({"debug", true}));
  EXPECT_FALSE(fs::exists(data_ / "settings.json"));  // nothing written before a save

  // The page's save writes the tray's key too.
  call(stores, "save", {{"rid", rid}});
  // Compared as parsed JSON, so the saved indentation does not matter.
  EXPECT_EQ(Json::parse(read(data_ / "settings.json")),
            Json::parse(R"({"theme":"dark","logLevel":"debug"})"));
  // Loading a store does not create its file; only a save writes it.
  EXPECT_FALSE(fs::exists(data_ / "presets.json"));

  // A new process reads what was saved.
  Stores next(data_);
  // A fresh `Stores` has an empty cache, so this read comes from the file on disk.
  EXPECT_EQ(next.get("settings.json", "logLevel").value(), Json("debug"));
}

TEST_F(StoreTest, MissingKeysAndEmptyFiles) {
  write(data_ / "empty.json", "");
  write(data_ / "blank.json", " \n\t");
  Stores stores(data_);
  // A missing file, an empty one and a whitespace-only one all load with no entries.
  for (const char* path : {"settings.json", "empty.json", "blank.json"}) {
    Json rid = call(stores, "load", {{"path", path}});
    EXPECT_EQ(call(stores, "get", {{"rid", rid}, {"key", "theme"}}), Json::array({nullptr, false}))
        << path;
    EXPECT_EQ(call(stores, "length", {{"rid", rid}}), Json(0)) << path;
  }
  // The by-path `get` succeeds and holds an empty optional for an absent key.
  auto missing = stores.get("settings.json", "logLevel");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, CommandsOnOneStore) {
  Stores stores(data_);
  Json rid = call(stores, "load", {{"path", "presets.json"}});
  Json preset = {{"name", "web"}, {"protocol", "http"}, {"port", 3000}, {"subdomain", nullptr},
                 {"domain", nullptr}, {"id", "0b1c"}};
  call(stores, "set", {{"rid", rid}, {"key", "presets"}, {"value", Json::array({preset})}});
  call(stores, "set", {{"rid", rid}, {"key", "empty"}, {"value", nullptr}});
  call(stores, "set", {{"rid", rid}, {"key", "a"}, {"value", 1}});

  EXPECT_EQ(call(stores, "get", {{"rid", rid}, {"key", "presets"}}),
            Json::array({Json::array({preset}), true}));
  // A key set to null is still present, so it answers [null, true].
  EXPECT_EQ(call(stores, "get", {{"rid", rid}, {"key", "empty"}}), Json::array({nullptr, true}));
  EXPECT_EQ(call(stores, "has", {{"rid", rid}, {"key", "empty"}}), Json(true));
  // The expected order is the order in which the keys were set.
  EXPECT_EQ(call(stores, "keys", {{"rid", rid}}), Json::array({"presets", "empty", "a"}));
  EXPECT_EQ(call(stores, "values", {{"rid", rid}}), Json::array({Json::array({preset}), nullptr, 1}));
  EXPECT_EQ(call(stores, "entries", {{"rid", rid}})[2], Json::array({"a", 1}));
  EXPECT_EQ(call(stores, "length", {{"rid", rid}}), Json(3));
  EXPECT_EQ(call(stores, "delete", {{"rid", rid}, {"key", "empty"}}), Json(true));
  // A second delete of the same key reports false.
  EXPECT_EQ(call(stores, "delete", {{"rid", rid}, {"key", "empty"}}), Json(false));
  EXPECT_EQ(call(stores, "has", {{"rid", rid}, {"key", "empty"}}), Json(false));

  call(stores, "save", {{"rid", rid}});
  std::string saved = read(data_ / "presets.json");
  // The saved file has no "empty" key, because it was deleted before the save.
  EXPECT_EQ(Json::parse(saved).dump(), R"({"presets":[{"name":"web","protocol":"http","port":3000,"subdomain":null,"domain":null,"id":"0b1c"}],"a":1})");

  call(stores, "clear", {{"rid", rid}});
  EXPECT_EQ(call(stores, "length", {{"rid", rid}}), Json(0));
  call(stores, "set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  // `reset` empties the store just like `clear`.
  call(stores, "reset", {{"rid", rid}});
  EXPECT_EQ(call(stores, "keys", {{"rid", rid}}), Json::array());
  EXPECT_EQ(read(data_ / "presets.json"), saved);  // clearing is not saving
}

TEST_F(StoreTest, ReloadReadsTheFileAgain) {
  write(data_ / "settings.json", R"({"theme":"light"})");
  Stores stores(data_);
  Json rid = call(stores, "load", {{"path", "settings.json"}});
  call(stores, "set", {{"rid", rid}, {"key", "unsaved"}, {"value", true}});
  // The file changes on disk behind the loaded store.
  write(data_ / "settings.json", R"({"theme":"dark","notifications":false})");
  // The reload drops the unsaved key and takes the file's content as a whole.
  call(stores, "reload", {{"rid", rid}});
  EXPECT_EQ(call(stores, "entries", {{"rid", rid}}),
            Json::parse(R"([["theme","dark"],["notifications",false]])"));

  // A file spoilt on disk does not replace what is in memory.
  write(data_ / "settings.json", R"({"theme":)");
  auto reloaded = stores.invoke("reload", {{"rid", rid}});
  ASSERT_FALSE(reloaded);
  EXPECT_NE(reloaded.error().find("settings.json"), std::string::npos) << reloaded.error();
  EXPECT_EQ(call(stores, "get", {{"rid", rid}, {"key", "theme"}}), Json::array({"dark", true}));
}

TEST_F(StoreTest, CorruptFileIsReportedAndLeftAlone) {
  struct Case { std::string content; const char* reason; } cases[] = {
      {R"({"theme": "dark")", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"dark\"", "not a JSON object"},
      {"null", "not a JSON object"},
      // Writing or answering such a value would recurse once per level.
      {R"({"theme":)" + std::string(300000, '[') + std::string(300000, ']') + "}", "nested too deeply"},
  };
  for (const auto& c : cases) {
    write(data_ / "settings.json", c.content);
    Stores stores(data_);
    auto loaded = stores.invoke("load", {{"path", "settings.json"}});
    ASSERT_FALSE(loaded) << c.content.substr(0, 40);
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    // The open failed and nothing was cached, so a by-path `set` fails and no `Store` exists to
    // save over the file.
    EXPECT_FALSE(stores.set("settings.json", "logLevel", "info"));
    EXPECT_FALSE(stores.save("settings.json"));
    EXPECT_EQ(read(data_ / "settings.json"), c.content);

    // Once the user repairs the file, the next open reads it.
    write(data_ / "settings.json", R"({"theme":"dark"})");
    // The same `Stores` opens the file again after the repair, because the failure was not cached.
    EXPECT_EQ(stores.get("settings.json", "theme").value(), Json("dark"));
  }
  // A path the facility cannot read as a file.
  fs::create_directories(data_ / "dir.json");
  Stores stores(data_);
  // A directory at the store's path is refused when opened.
  EXPECT_FALSE(stores.open("dir.json"));
}

TEST_F(StoreTest, FailedSaveNeverReplacesTheFile) {
  const std::string original = R"({"theme":"light"})";
  write(data_ / "settings.json", original);
  Stores stores(data_);
  auto store = stores.open("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("presets", std::string(64 * 1024, 'p'));

  // The process may not write files past 4 KiB, so the new content cannot be written.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto saved = (*store)->save();
  // The limit is restored before any assertion, so a failed check does not leave it in place for
  // later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("failed to save store file"), std::string::npos) << saved.error();
  EXPECT_EQ(read(data_ / "settings.json"), original);
  // The failed save left no temporary file behind.
  EXPECT_EQ(files_in_data_dir(), std::vector<std::string>{"settings.json"});

  // A directory where the file should be: the rename fails, the directory stays.
  fs::create_directories(data_ / "presets.json" / "keep");
  auto presets = stores.open("presets.json");
  ASSERT_FALSE(presets);  // it cannot even be read
  auto other = stores.open("other.json");
  ASSERT_TRUE(other);
  // The directory is made after `open` succeeded on a missing file, so only the save's rename
  // meets it.
  fs::create_directories(data_ / "other.json" / "keep");
  EXPECT_FALSE((*other)->save());
  EXPECT_TRUE(fs::exists(data_ / "other.json" / "keep"));
  // The blocking directories remain, and no temporaries are left.
  EXPECT_EQ(files_in_data_dir(), (std::vector<std::string>{"other.json", "presets.json", "settings.json"}));

  // With room again the same store saves, and creates a missing data directory.
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(Json::parse(read(data_ / "settings.json"))["presets"].get<std::string>().size(),
            64u * 1024);
  // Neither this directory nor its parent exists; the save has to create them.
  Stores fresh(root_ / "new" / "data");
  ASSERT_TRUE(fresh.set("settings.json", "theme", "dark"));
  ASSERT_TRUE(fresh.save("settings.json"));
  EXPECT_TRUE(fs::exists(root_ / "new" / "data" / "settings.json"));
}

TEST_F(StoreTest, TemporaryFilesLeftByAnEndedSaveAreRemoved) {
  struct Case {
    const char* name;
    bool old;
    bool kept;
  };
  // Only an old name of the form ".settings.json." plus six letters or digits is removed.
  const Case cases[] = {
      {".settings.json.a1B2c3", true, false},
      {".settings.json.a1B2c3~", true, true},   // not our pattern
      {".settings.json.a1B2c", true, true},
      {".settings.json.a1-2c3", true, true},
      {"settings.json.a1B2c3", true, true},
      {".presets.json.a1B2c3", true, true},     // another file's, until that file is used
      {".settings.json.Z9y8X7", false, true},   // a save may be writing it right now
  };
  // An hour is well past the one-minute age after which a temporary counts as abandoned.
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const Case& c : cases) {
    write(data_ / c.name, "{");
    if (c.old) fs::last_write_time(data_ / c.name, an_hour_ago);
  }
  // A directory that matches the name pattern is not removed.
  fs::create_directories(data_ / ".settings.json.d1r2e3");
  fs::last_write_time(data_ / ".settings.json.d1r2e3", an_hour_ago);

  Stores stores(data_);
  // Opening a store sweeps only that store's temporaries.
  ASSERT_TRUE(stores.open("settings.json"));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(data_ / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(data_ / ".settings.json.d1r2e3"));

  // A save clears the ones abandoned since.
  fs::last_write_time(data_ / ".settings.json.Z9y8X7", an_hour_ago);
  ASSERT_TRUE(stores.save("settings.json"));
  EXPECT_FALSE(fs::exists(data_ / ".settings.json.Z9y8X7"));
  EXPECT_TRUE(fs::exists(data_ / ".presets.json.a1B2c3"));
  // The presets temporary goes only when its own store is opened.
  ASSERT_TRUE(stores.open("presets.json"));
  EXPECT_FALSE(fs::exists(data_ / ".presets.json.a1B2c3"));
}

TEST_F(StoreTest, ConcurrentUsersAndSaves) {
  Stores stores(data_);
  // Half the writers use this id and half use the path; both reach one `Store`.
  Json rid = call(stores, "load", {{"path", "settings.json"}});
  std::atomic<bool> done{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = read(data_ / "settings.json");
      // Every non-empty read must parse, so a save never leaves a half-written file at the store's
      // path.
      if (!text.empty() && !Json::accept(text)) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Keys are unique per thread and round, such as "k2_7", so 4 threads of 25 give 100 keys.
        std::string key = std::string("k").append(std::to_string(t)).append("_").append(std::to_string(i));
        if (t % 2 == 0) {
          ASSERT_TRUE(stores.set("settings.json", key, i));
          ASSERT_TRUE(stores.save("settings.json"));
        } else {
          ASSERT_TRUE(stores.invoke("set", {{"rid", rid}, {"key", key}, {"value", i}}));
          ASSERT_TRUE(stores.invoke("save", {{"rid", rid}}));
        }
      }
    });
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  // All 100 keys survive the interleaved saves, because each save writes the whole in-memory
  // object.
  EXPECT_EQ(Json::parse(read(data_ / "settings.json")).size(), 100u);
  // No temporary file is left after all the saves.
  EXPECT_EQ(files_in_data_dir(), std::vector<std::string>{"settings.json"});
}

TEST_F(StoreTest, BadArguments) {
  // "cli-home" is closed, so paths into it are refused.
  Stores stores(data_, {data_ / "cli-home"});
  Json rid = call(stores, "load", {{"path", "settings.json"}});
  struct Case { const char* command; Json args; const char* error; } cases[] = {
      {"load", Json::object(), "invalid args `path` for command `load`: command load missing required key path"},
      {"load", {{"path", 3}}, "invalid args `path` for command `load`: invalid type: integer `3`"},
      {"load", {{"path", "../settings.json"}}, "invalid store path"},
      {"load", {{"path", "a/../../x.json"}}, "invalid store path"},
      {"load", {{"path", "/etc/passwd"}}, "invalid store path"},
      {"load", {{"path", ""}}, "invalid store path"},
      {"load", {{"path", "."}}, "invalid store path"},
      {"load", {{"path", std::string("settings.json\0", 14)}},
       "invalid store path \"settings.json\\u0000\": control characters are not allowed"},
      {"load", {{"path", std::string("..\0/x.json", 10)}}, "invalid store path"},
      {"load", {{"path", "presets\n.json"}}, "invalid store path"},
      {"load", {{"path", "presets\x7f.json"}}, "invalid store path"},
      {"load", {{"path", "presets\xc2\x85.json"}}, "invalid store path"},
      {"load", {{"path", "cli-home/token"}},
       "invalid store path \"cli-home/token\": the directory cli-home is not open to the store"},
      {"load", {{"path", "x/../cli-home/./token"}}, "invalid store path"},
      {"get_store", {{"path", "cli-home"}}, "invalid store path"},
      {"get", {{"key", "theme"}}, "invalid args `rid` for command `get`: command get missing required key rid"},
      {"get", {{"rid", "1"}, {"key", "theme"}}, "invalid args `rid` for command `get`: invalid type"},
      {"get", {{"rid", -1}, {"key", "theme"}}, "invalid args `rid` for command `get`: invalid type"},
      {"get", {{"rid", 99}, {"key", "theme"}}, "resource id 99 is invalid"},
      {"get", {{"rid", rid}}, "invalid args `key` for command `get`: command get missing required key key"},
      {"has", {{"rid", rid}, {"key", nullptr}}, "invalid args `key` for command `has`: invalid type: null"},
      {"set", {{"rid", rid}, {"key", "theme"}}, "invalid args `value` for command `set`: command set missing required key value"},
      {"save", Json::array({1}), "invalid args `rid` for command `save`"},
      {"open", {{"rid", rid}}, "Command plugin:store|open not found"},
  };
  // Each error only has to start with the expected text.
  for (const auto& c : cases) {
    auto result = stores.invoke(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
  // No case created the data directory or anything under it, not even the successful `load` at the
  // start.
  EXPECT_FALSE(fs::exists(root_ / "XDG_DATA_HOME"));  // nothing read or written outside
}

}  // namespace
