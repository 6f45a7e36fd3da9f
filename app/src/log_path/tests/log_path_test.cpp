// The log file's path and its text form.
#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "log_path/log_path.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;

TEST(LogPath, NamesThePackageLogInTheLogDirectoryWithoutCreatingIt) {
  TempHome home;
  Recorder recorder;
  RunningApp running(recorder, home.root());
  // The logging facility made the directory at start; naming the file must not make it again.
  fs::remove_all(home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop");
  auto path = log_path::for_app(running.app());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log");
  EXPECT_EQ(*log_path::for_app(running.app()), *path);
  EXPECT_FALSE(fs::exists(path->parent_path()));

  // Without XDG_STATE_HOME the directory is under the home.
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(*log_path::for_app(running.app()), home.root() / "home/.local/state/dev.tavlin.desktop/Tavlin.log");
}

TEST(LogPath, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(log_path::to_text("/home/zo\xc3\xab/Tavlin.log"), "/home/zo\xc3\xab/Tavlin.log");
  EXPECT_EQ(log_path::to_text("/home/a\xff" "b/\xc3/Tavlin.log"), "/home/a\xef\xbf\xbd" "b/\xef\xbf\xbd/Tavlin.log");
}
