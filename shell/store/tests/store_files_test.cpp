// Store files that are not files: each is refused at once with a text that names it, is never
// read into memory and is never replaced by a save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tavlin_shell/store.hpp"
#include "tavlin_test/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_shell::Json;
using tavlin_shell::store::Stores;

TEST(StoreFiles, WhatIsNotASmallRegularFileIsReportedAndNeverOverwritten) {
  tavlin_test::TempHome home;
  const fs::path data = home.root() / "data";
  fs::create_directories(data);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
      // Without a writer, a blocking open would wait for ever.
      {"a fifo", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a 300 MB file",
       [](const fs::path& path) {
         std::ofstream(path) << "{}";
         ASSERT_EQ(::truncate(path.c_str(), 300LL << 20), 0);  // sparse: takes no disk
       },
       "larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const fs::path file = data / "settings.json";
    fs::remove(file);
    c.make(file);
    struct stat before {};
    ASSERT_EQ(::lstat(file.c_str(), &before), 0);

    Stores stores(data);
    auto loaded = stores.invoke("load", {{"path", "settings.json"}});
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error(), "failed to read store file " + file.string() + ": " + c.reason) << c.what;
    // The tray's write of its level must not replace what it could not read.
    EXPECT_FALSE(stores.set("settings.json", "logLevel", "info")) << c.what;
    EXPECT_FALSE(stores.save("settings.json")) << c.what;
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;

    // Other stores go on as usual.
    EXPECT_TRUE(stores.invoke("load", {{"path", "presets.json"}})) << c.what;
  }
}

}  // namespace
