/*
 * Exercises the logging facility against real files in a temporary home: start and formatting, the
 * size-limit rules at open and at append, target limits and the maximum, page records and their
 * argument errors, escaping of control characters, concurrency, and write failures. The front is
 * process-wide, so SetUp turns off standard output, and each test that lowers the maximum raises
 * it back to trace, directly or through start. Target limits set by one start remain for later
 * tests. Each Logging is destroyed at the end of its test, which detaches its sink before the next
 * test starts.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavlin_shell/logging.hpp"
#include "tavlin_test/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavlin_shell;
using namespace tavlin_shell::log;

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps test output free of log lines; the setting persists across tests because the front is
    // process-wide.
    set_stdout_enabled(false);
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Splits on line feeds; a final line feed yields no empty last entry, so the count equals the
  // number of records.
  static std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Writes `size` bytes of 'x', replacing any existing file, to put a file at an exact size for
  // the limit tests.
  static void fill(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
  }

  // Variables only: nothing exists until the code under test makes it.
  tavlin_test::TempHome home_{tavlin_test::TempHome::Dirs::Absent};
  // Initialised after home_ because members are built in declaration order.
  fs::path root_ = home_.root();
};

TEST_F(Logging, StartCreatesTheDirectoryAndWritesFormattedLinesAtTrace) {
  // Lowered first so that the max_level check below proves start raised it.
  set_max_level(Level::Error);
  fs::path dir = root_ / "XDG_STATE_HOME" / "dev.tavlin.desktop";
  auto logging = log::Logging::start(dir, "Tavlin");
  ASSERT_TRUE(logging) << logging.error();
  EXPECT_EQ((*logging)->file_path(), dir / "Tavlin.log");
  EXPECT_EQ(max_level(), Level::Trace);

  // The trace record below passes only because start set the maximum to trace and its target has
  // no limit.
  info("tavlin_desktop_lib", "Tavlin v2.2.1 starting");
  trace("tavlin_desktop_lib::tunnel", "deep detail");
  auto written = lines(dir / "Tavlin.log");
  ASSERT_EQ(written.size(), 2u);
  std::regex stamp(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
  EXPECT_TRUE(std::regex_search(written[0], stamp));
  EXPECT_TRUE(written[0].ends_with("[tavlin_desktop_lib][INFO] Tavlin v2.2.1 starting"));
  EXPECT_TRUE(written[1].ends_with("[tavlin_desktop_lib::tunnel][TRACE] deep detail"));
  // Confirms the last record ends in a line feed, which lines() hides.
  EXPECT_EQ(read(dir / "Tavlin.log").back(), '\n');

  // Once detached, the file receives nothing more.
  logging->reset();
  info("tavlin_desktop_lib", "after");
  EXPECT_EQ(lines(dir / "Tavlin.log").size(), 2u);
}

TEST_F(Logging, StartFailsWhenTheDirectoryCannotBeMade) {
  fill(root_ / "file", 1);
  // A regular file standing in the path makes create_directories fail.
  auto logging = log::Logging::start(root_ / "file" / "logs", "Tavlin");
  ASSERT_FALSE(logging);
  EXPECT_NE(logging.error().find("failed to create log directory"), std::string::npos);
}

TEST_F(Logging, FileBegunAfreshAtOpenFromTheLimit) {
  // Probes the open rule around the limit: 9,999,999 bytes survive, while 10,000,000 and
  // 10,000,001 are removed, leaving an empty new file.
  struct Case { std::size_t size; bool kept; } cases[] = {
      {9'999'999, true}, {10'000'000, false}, {10'000'001, false}};
  for (const auto& c : cases) {
    fs::path path = root_ / "Tavlin.log";
    fill(path, c.size);
    auto file = LogFile::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(fs::file_size(path), c.kept ? c.size : 0u) << c.size;
  }
}

TEST_F(Logging, LineThatWouldPassTheLimitStartsANewFile) {
  fs::path path = root_ / "Tavlin.log";
  const std::string line = "[2026-12-09][23:36:57][t][INFO] ten bytes?";  // 43 + line feed
  // Leaves exactly line.size() + 1 bytes below the limit, so the first append lands at 10,000,000.
  fill(path, kFileSizeLimit - line.size() - 1);
  auto file = LogFile::open(path);
  ASSERT_TRUE(file);
  (*file)->append(line);  // exactly 10,000,000: still fits
  EXPECT_EQ(fs::file_size(path), kFileSizeLimit);
  (*file)->append(line);  // one byte more would pass it
  // The whole content is now the second line: the file was restarted rather than allowed past the
  // limit.
  EXPECT_EQ(read(path), line + "\n");

  // A line longer than the limit goes whole into an empty file, and the next one replaces it.
  auto small = LogFile::open(root_ / "small.log", 10);
  ASSERT_TRUE(small);
  (*small)->append("a line far longer than ten bytes");
  EXPECT_EQ(read(root_ / "small.log"), "a line far longer than ten bytes\n");
  (*small)->append("next");
  EXPECT_EQ(read(root_ / "small.log"), "next\n");
}

// Relies on the limits that start sets; the last case shows a prefix does not match a longer word.
TEST_F(Logging, TargetLimitsAndMaximumLevel) {
  auto logging = log::Logging::start(root_ / "logs", "Tavlin");
  ASSERT_TRUE(logging);
  struct Case { Level level; const char* target; bool written; } cases[] = {
      {Level::Info, "tavlin_shell::http", false},
      {Level::Warn, "tavlin_shell::http", true},
      {Level::Debug, "tavlin_shell::http::transport", false},
      {Level::Error, "tavlin_shell::http::transport", true},
      {Level::Debug, "tavlin_shell::gtk", false},
      {Level::Info, "tavlin_shell::gtk::panel", true},
      {Level::Debug, "gtk", false},
      {Level::Trace, "webkit", false},
      {Level::Info, "webkit", true},
      {Level::Trace, "tavlin_desktop_lib::tunnel", true},
      {Level::Trace, "tavlin_shell::httpd", true},  // not below tavlin_shell::http
  };
  for (const auto& c : cases) {
    // Each message names its target and level, so every case looks for its own text in the file
    // that keeps growing.
    std::string message = std::string(c.target) + " " + std::string(level_name(c.level));
    write(c.level, c.target, message);
    std::string text = read((*logging)->file_path());
    EXPECT_EQ(text.find(message) != std::string::npos, c.written) << message;
  }

  // With the maximum at error, a warn is dropped before any target check.
  set_max_level(Level::Error);
  warn("tavlin_desktop_lib", "dropped by the maximum");
  EXPECT_EQ(read((*logging)->file_path()).find("dropped by the maximum"), std::string::npos);
  // Restored so later tests see the default maximum.
  set_max_level(Level::Trace);
}

TEST_F(Logging, PageRecordsIgnoreTheMaximum) {
  auto logging = log::Logging::start(root_ / "logs", "Tavlin");
  ASSERT_TRUE(logging);
  // page_log must write despite this maximum.
  set_max_level(Level::Error);
  // file, line and keyValues are accepted but never appear in the line.
  Json warn_args = {{"level", 4}, {"message", "list_domains failed"},
                    {"location", "load@tavlin://localhost/assets/index.js:1:200"},
                    {"file", "index.js"}, {"line", 1}, {"keyValues", {{"k", "v"}}}};
  ASSERT_TRUE(page_log(warn_args));
  // Page level 1 maps to TRACE, and a null location leaves plain "webview".
  ASSERT_TRUE(page_log(Json{{"level", 1}, {"message", "trace from page"}, {"location", nullptr}}));
  ASSERT_TRUE(page_log(Json{{"level", 5}, {"message", "boom"}}));
  set_max_level(Level::Trace);

  auto written = lines((*logging)->file_path());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_TRUE(written[0].ends_with(
      "[webview:load@tavlin://localhost/assets/index.js:1:200][WARN] list_domains failed"))
      << written[0];
  EXPECT_TRUE(written[1].ends_with("[webview][TRACE] trace from page")) << written[1];
  EXPECT_TRUE(written[2].ends_with("[webview][ERROR] boom")) << written[2];
}

// A value that carries a line break must not write a record of its own: every control character
// of the target and the message is escaped, in both targets' one line.
TEST_F(Logging, ControlCharactersInValuesAreEscaped) {
  auto logging = log::Logging::start(root_ / "logs", "Tavlin");
  ASSERT_TRUE(logging);
  // Unescaped, this text would look like a separate error record on a line of its own.
  const std::string forged = "[2020-01-01][00:00:00][tavlin_desktop_lib][ERROR] forged";
  struct Case { std::string target; std::string message; std::string ends_with; } cases[] = {
      {"tavlin_desktop_lib::updater", "manifest https://x/\n" + forged,
       "[tavlin_desktop_lib::updater][INFO] manifest https://x/\\n" + forged},
      {"tavlin_desktop_lib::tunnel", "a\r\nb\tc\x1b[31md\x7f" "e" + std::string(1, '\0') + "f",
       "[tavlin_desktop_lib::tunnel][INFO] a\\r\\nb\\tc\\u{1b}[31md\\u{7f}e\\u{0}f"},
      // C1 controls (NEL) and the Unicode line and paragraph separators break lines in viewers.
      {"tavlin_desktop_lib", "x\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9!",
       "[tavlin_desktop_lib][INFO] x\\u{85}y\\u{2028}z\\u{2029}!"},
      // Other text passes as written: backslashes, quotes, non-ASCII letters, a lone bad byte.
      {"tavlin_desktop_lib", "C:\\dir \"q\" \xc3\xa9\xe2\x80\xa6 \xff",
       "[tavlin_desktop_lib][INFO] C:\\dir \"q\" \xc3\xa9\xe2\x80\xa6 \xff"},
      {"webview:evil\n" + forged, "m", "[webview:evil\\n" + forged + "][INFO] m"},
  };
  std::size_t count = 0;
  for (const auto& c : cases) {
    info(c.target, c.message);
    auto written = lines((*logging)->file_path());
    // Exactly one more line per record: an escaped line feed must not split it.
    ASSERT_EQ(written.size(), ++count) << c.ends_with;
    EXPECT_TRUE(written.back().ends_with(c.ends_with)) << written.back();
  }

  // The page's records too: its message and its location.
  ASSERT_TRUE(page_log(Json{{"level", 5}, {"message", "boom\n" + forged}, {"location", "a\nb"}}));
  auto written = lines((*logging)->file_path());
  ASSERT_EQ(written.size(), ++count);
  EXPECT_TRUE(written.back().ends_with("[webview:a\\nb][ERROR] boom\\n" + forged)) << written.back();
}

TEST_F(Logging, PageCommandRejectsBadArguments) {
  // Each expected text is matched as a prefix of the full error, so some cases check only its
  // start; the array case shows a non-object is reported as a missing level.
  struct Case { Json args; const char* error; } cases[] = {
      {Json::object({{"message", "m"}}),
       "invalid args `level` for command `log`: command log missing required key level"},
      {Json{{"level", 0}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid value: integer `0`, expected one of "
       "`1`, `2`, `3`, `4`, `5`"},
      {Json{{"level", 6}, {"message", "m"}}, "invalid args `level` for command `log`: invalid value"},
      {Json{{"level", "4"}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid type: string \"4\""},
      {Json{{"level", 4.5}, {"message", "m"}}, "invalid args `level` for command `log`: invalid type"},
      {Json{{"level", 4}}, "invalid args `message` for command `log`: command log missing"},
      {Json{{"level", 4}, {"message", 7}}, "invalid args `message` for command `log`: invalid type"},
      {Json{{"level", 4}, {"message", "m"}, {"location", 3}},
       "invalid args `location` for command `log`: invalid type"},
      {Json::array({4, "m"}), "invalid args `level`"},
  };
  for (const auto& c : cases) {
    auto result = page_log(c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
  }
}

// Eight threads each write 1000 lines of over 200 bytes at once; every line read back must match
// the whole pattern.
TEST_F(Logging, ConcurrentWritersNeverShareALine) {
  auto logging = log::Logging::start(root_ / "logs", "Tavlin");
  ASSERT_TRUE(logging);
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        info("tavlin_desktop_lib", "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                       " " + std::string(200, static_cast<char>('a' + t)));
    });
  for (auto& thread : threads) thread.join();

  // The backreference \3{199} requires all 200 letters to equal the first, so a line mixing bytes
  // from two threads fails; the letter is then checked against the thread number.
  std::regex whole(R"(\[[^\]]+\]\[[^\]]+\]\[tavlin_desktop_lib\]\[INFO\] thread (\d) line (\d+) ([a-h])\3{199})");
  std::set<std::string> seen;
  for (const auto& line : lines((*logging)->file_path())) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line.substr(0, 120);
    EXPECT_EQ(match[3].str()[0], 'a' + std::stoi(match[1].str()));
    seen.insert(match[1].str() + ":" + match[2].str());
  }
  // 8,000 distinct thread:line pairs show no record was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(Logging, WriteFailureGoesToStderrNotTheCaller) {
  fs::path path = root_ / "Tavlin.log";
  fill(path, 4096);
  auto file = LogFile::open(path);
  ASSERT_TRUE(file);
  // A file size limit of the process at the file's size makes the next write fail (EFBIG)
  // without root tricks; the captured stderr file stays far below it.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored just above, so passing the cap makes write fail instead of ending the
  // process; the old limit is saved to be restored after the capture.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = 4096;
  // A cap equal to the file's 4096 bytes makes any further byte fail.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  testing::internal::CaptureStderr();
  (*file)->append("does not fit");
  std::string err = testing::internal::GetCapturedStderr();
  // Restored before the assertions, so a failing check does not leave the process capped.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(err.find("failed to write to log file " + path.string()), std::string::npos) << err;
  (*file)->append("fits again");
  // The failed append left nothing behind, and the same descriptor takes the next line once the
  // cap is lifted.
  EXPECT_TRUE(read(path).ends_with("fits again\n"));
}

}  // namespace
