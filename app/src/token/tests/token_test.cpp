/*
 * Tests the token store by writing files into a temporary client home by hand, then calling
 * load_token, store_token and clear_token or the auth_status and logout commands, and checking the
 * file's content, mode and neighbours. home_ is declared before running_ and app_, so it is set up
 * before the application starts and app_ can refer into running_. auth_status is checked beside
 * load_token to show that the command answers whether load_token finds a token. Tests share no
 * state beyond the process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "token/token.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;

namespace {

// Fixture whose helpers reach the token file directly, without the code under test.
class TokenStore : public ::testing::Test {
 protected:
  // Creates cli-home first, since loading never creates it; binary mode passes the bytes through
  // unchanged.
  void write_token_file(const std::string& content) {
    fs::create_directories(home_.cli_home());
    std::ofstream(home_.cli_home() / "token", std::ios::binary) << content;
  }
  // A missing file reads as an empty string, because the failed stream yields no characters.
  std::string token_file() {
    std::ifstream in(home_.cli_home() / "token", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Only the permission bits; stat's result is not checked, so a missing file reads as 0 from the
  // zeroed struct.
  unsigned mode() {
    struct stat st {};
    ::stat((home_.cli_home() / "token").c_str(), &st);
    return st.st_mode & 0777;
  }

  TempHome home_;
  Recorder recorder_;
  RunningApp running_{recorder_, bin_dir()};
  // Refers into running_, so it is valid for as long as the fixture lives.
  tavlin_shell::App& app_ = running_.app();
};

}  // namespace

TEST_F(TokenStore, HomeDirIsCliHomeInTheDataDirectoryAndIsNotCreated) {
  EXPECT_EQ(token::home_dir(app_), home_.cli_home());
  EXPECT_FALSE(fs::exists(home_.cli_home()));
}

// Only trimming and UTF-8 decide: blank or invalid bytes give no token, and inner spaces and tabs
// stay.
TEST_F(TokenStore, LoadingTrimsAndTreatsBlankOrBrokenFilesAsNoToken) {
  struct Case {
    std::string content;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"tvl_abc", "tvl_abc"},
      {"  tvl_abc \r\n", "tvl_abc"},
      {"\xC2\xA0tvl a\tb\xE3\x80\x80", "tvl a\tb"},  // no-break and ideographic spaces trimmed
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"tvl_\xFF\xFE", std::nullopt},  // not UTF-8
  };
  // Each case overwrites the same file, so no case depends on the one before.
  for (const auto& c : cases) {
    write_token_file(c.content);
    EXPECT_EQ(token::load_token(app_), c.token) << c.content;
    EXPECT_EQ(*running_.invoke("auth_status"), tavlin_shell::Json(c.token.has_value())) << c.content;
  }
}

// Each read at once, without memory to match: no token file is ever this large.
TEST_F(TokenStore, ATokenPathThatIsNoRegularFileOrIsHugeReadsAsNoToken) {
  // A directory, a fifo, a symlink to an endless device, a sparse 4 GiB file and a 64 KiB file,
  // which is above the 8 KiB limit load_token reads.
  const std::function<void(const fs::path&)> makers[] = {
      [](const fs::path& path) { fs::create_directories(path); },
      [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },  // must not hang
      [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
      [](const fs::path& path) {
        std::ofstream(path) << "tok";
        // 4LL << 30 is 4 GiB.
        ASSERT_EQ(::truncate(path.c_str(), 4LL << 30), 0);  // sparse: takes no disk
      },
      [](const fs::path& path) { std::ofstream(path) << std::string(64 * 1024, 't'); },
  };
  for (const auto& make : makers) {
    // Cleared each time because the previous maker may have left a directory or a fifo at the
    // token's path.
    fs::remove_all(home_.cli_home());
    fs::create_directories(home_.cli_home());
    make(home_.cli_home() / "token");
    EXPECT_EQ(token::load_token(app_), std::nullopt);
    EXPECT_EQ(*running_.invoke("auth_status"), tavlin_shell::Json(false));
  }
}

TEST_F(TokenStore, StoringWritesTheTrimmedTokenAloneWithMode0600) {
  write_token_file("old");
  ::chmod((home_.cli_home() / "token").c_str(), 0644);
  ASSERT_TRUE(token::store_token(app_, "  tvl_new\n"));
  EXPECT_EQ(token_file(), "tvl_new");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(token::load_token(app_), "tvl_new");

  // A blank token still succeeds and leaves an empty file, which loads as no token.
  ASSERT_TRUE(token::store_token(app_, " \n "));
  EXPECT_EQ(token_file(), "");
  EXPECT_EQ(token::load_token(app_), std::nullopt);
}

TEST_F(TokenStore, StoringReplacesASymlinkInsteadOfWritingThroughIt) {
  fs::create_directories(home_.cli_home());
  // The target lies outside cli-home, so the count at the end sees only the token.
  const fs::path elsewhere = home_.data_dir() / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, home_.cli_home() / "token");
  ASSERT_TRUE(token::store_token(app_, "tvl_new"));
  EXPECT_FALSE(fs::is_symlink(home_.cli_home() / "token"));
  EXPECT_EQ(token_file(), "tvl_new");
  EXPECT_EQ(mode(), 0600u);
  std::ifstream target(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "untouched");
  // Exactly one entry: no temporary copy is left beside the token.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.cli_home()), fs::directory_iterator()), 1);
}

TEST_F(TokenStore, AReaderSeesTheOldTokenOrTheNewOneNeverNone) {
  ASSERT_TRUE(token::store_token(app_, "tvl_a"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // 300 alternating stores; each result is ignored because only the reader's view is tested.
    for (int i = 0; i < 300; ++i) (void)token::store_token(app_, i % 2 == 0 ? "tvl_b" : "tvl_a");
    done = true;
  });
  int reads = 0;
  // Reads at least once, even if the writer finishes before the first read.
  while (!done || reads == 0) {
    auto seen = token::load_token(app_);
    // A missing or partly written file during a rename would show up here as none or another
    // value.
    ASSERT_TRUE(seen == "tvl_a" || seen == "tvl_b") << seen.value_or("(none)");
    ++reads;
  }
  writer.join();
}

TEST_F(TokenStore, StoringCreatesTheMissingDirectoriesAndPassesFileSystemErrorsOn) {
  // The fixture never created cli-home, so this first store has to create it itself.
  ASSERT_TRUE(token::store_token(app_, "tvl_x"));
  EXPECT_EQ(mode(), 0600u);

  fs::remove_all(home_.data_dir());
  fs::create_directories(home_.data_dir());
  // A regular file where cli-home belongs makes directory creation fail with ENOTDIR, reported as
  // its text and number.
  std::ofstream(home_.cli_home()) << "a file where the directory belongs";
  auto failed = token::store_token(app_, "tvl_x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
}

TEST_F(TokenStore, LogoutDeletesOnlyTheTokenAndSucceedsWhenThereIsNone) {
  write_token_file("tvl_abc");
  // A neighbouring file that sign-out must keep.
  std::ofstream(home_.cli_home() / "client-state") << "kept";
  EXPECT_EQ(*running_.invoke("logout"), tavlin_shell::Json(nullptr));
  EXPECT_FALSE(fs::exists(home_.cli_home() / "token"));
  EXPECT_TRUE(fs::exists(home_.cli_home() / "client-state"));
  EXPECT_EQ(*running_.invoke("auth_status"), tavlin_shell::Json(false));
  // A second sign-out with nothing to delete still answers null.
  EXPECT_EQ(*running_.invoke("logout"), tavlin_shell::Json(nullptr));
}

// A store ended between writing its temporary file and the rename leaves a copy of the token
// beside it. Later stores remove such copies once they are old enough not to belong to a store
// under way; a sign-out removes every one of them. Other files are never touched.
TEST_F(TokenStore, LeftoverTemporaryCopiesAreRemovedByStoresAndBySignOut) {
  // stale files are dated past the store's one-minute age; ours marks names shaped like a
  // temporary token copy.
  struct Row { const char* name; bool stale; bool ours; };
  const Row rows[] = {
      {".token.Ab12Z9", true, true},
      {".token.zzzzzz", false, true},
      {".token.abc12", true, false},     // five letters: not a name mkostemp gives
      {".token.abc-12", true, false},
      {".token.abcdef.x", true, false},
      {"token.abcdef", true, false},
      {".settings.json.abcdef", true, false},
  };
  auto lay_out = [&] {
    fs::create_directories(home_.cli_home());
    for (const Row& row : rows) {
      const fs::path path = home_.cli_home() / row.name;
      std::ofstream(path) << "tvl_leaked";
      // Two minutes back, older than the one minute a store waits before removing a copy.
      if (row.stale) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
    }
  };
  auto left = [&] {
    std::vector<std::string> names;
    for (const Row& row : rows)
      if (fs::exists(home_.cli_home() / row.name)) names.emplace_back(row.name);
    return names;
  };
  // others is what sign-out leaves; fresh_and_others is what a store leaves, since it keeps copies
  // young enough to belong to a store under way.
  std::vector<std::string> others, fresh_and_others;
  for (const Row& row : rows) {
    if (!row.ours) others.emplace_back(row.name);
    if (!row.ours || !row.stale) fresh_and_others.emplace_back(row.name);
  }

  lay_out();
  ASSERT_TRUE(token::store_token(app_, "tvl_new"));
  EXPECT_EQ(left(), fresh_and_others);
  EXPECT_EQ(token_file(), "tvl_new");

  lay_out();
  EXPECT_EQ(*running_.invoke("logout"), tavlin_shell::Json(nullptr));
  EXPECT_EQ(left(), others);
  EXPECT_FALSE(fs::exists(home_.cli_home() / "token"));

  // Also when there was no token to delete.
  lay_out();
  // Called directly while no token file exists, since the logout above deleted it.
  EXPECT_TRUE(token::clear_token(app_));
  EXPECT_EQ(left(), others);
}

TEST_F(TokenStore, LogoutPassesOtherFailuresOn) {
  fs::create_directories(home_.cli_home() / "token");  // a directory cannot be unlinked
  auto answer = running_.invoke("logout");
  ASSERT_FALSE(answer);
  // unlink on a directory fails with EISDIR, number 21.
  EXPECT_EQ(answer.error(), "Is a directory (os error 21)");
}

TEST_F(TokenStore, WithoutADataDirectoryNothingIsStoredAndNothingFails) {
  // After forget, home_dir finds no data directory.
  home_.forget();
  EXPECT_EQ(token::home_dir(app_), std::nullopt);
  EXPECT_EQ(token::load_token(app_), std::nullopt);
  // Clearing with no home succeeds, while storing fails with fixed text.
  EXPECT_TRUE(token::clear_token(app_));
  auto stored = token::store_token(app_, "tvl_x");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "no app data dir");
  EXPECT_EQ(*running_.invoke("logout"), tavlin_shell::Json(nullptr));
  EXPECT_EQ(*running_.invoke("auth_status"), tavlin_shell::Json(false));
}
