/*
 * Calls disable_app_nap from two threads at once and then once more. It expects exactly one begun
 * activity and exactly one log line.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_nap/app_nap.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/activity.hpp"

namespace tavlin_desktop_lib::app_nap {
namespace {

TEST(AppNap, BeginsOneActivityAndLogsOnceWhateverTheNumberOfCalls) {
  namespace log = tavlin_shell::log;
  // Logging goes only to the test's sink, and the Trace level lets the info line through.
  log::set_stdout_enabled(false);
  log::set_max_level(log::Level::Trace);
  std::vector<std::string> lines;
  int sink = log::add_sink([&lines](std::string_view line) { lines.emplace_back(line); });

  std::thread a(disable_app_nap), b(disable_app_nap);
  a.join();
  b.join();
  disable_app_nap();
  log::remove_sink(sink);

  auto begun = tavlin_shell::platform::activities();
  ASSERT_EQ(begun.size(), 1u);
  // The recorded option bits and reason must match the ones passed to begin_activity.
  EXPECT_EQ(begun[0].options, 0x00EFFFFFu);
  EXPECT_EQ(begun[0].reason, "Tavlin tunnel + status monitoring");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(
      "[tavlin_desktop_lib::app_nap][INFO] App Nap disabled via NSProcessInfo background activity"))
      << lines[0];
}

}  // namespace
}  // namespace tavlin_desktop_lib::app_nap
