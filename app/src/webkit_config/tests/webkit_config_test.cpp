/*
 * Runs disable_webview_suspension against a headless app built with one worker thread, registering
 * a web views facility only when the case's factory returns one. An observer records each
 * scheduling-policy request and a log sink captures each log line, so every case compares both.
 * Four cases are checked: the policy set on main, main missing, no facility, and a refused
 * request.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "webkit_config/webkit_config.hpp"

namespace tavlin_desktop_lib::webkit_config {
namespace {
namespace log = tavlin_shell::log;
namespace platform = tavlin_shell::platform;

// Web views whose main window refuses to hand its web view over.
class RefusingWebViews : public platform::WebViews {
 public:
  // Main counts as present, so the code reaches with_preferences, whose failure must surface as a
  // warning.
  bool has_window(std::string_view label) const override { return label == "main"; }
  tavlin_base::Result<void> with_preferences(std::string_view,
                                              std::function<void(platform::WebViewPreferences&)>) override {
    return tavlin_base::fail("the web view is gone");
  }
};

struct Outcome {
  std::vector<std::string> lines;
  std::vector<std::string> policies;  // "window=policy"
};

Outcome configure(const std::function<std::unique_ptr<platform::WebViews>(tavlin_shell::headless::HeadlessBackend&)>& make) {
  Outcome outcome;
  tavlin_shell::headless::Observers observers;
  observers.scheduling_policy = [&outcome](const std::string& window, platform::InactiveSchedulingPolicy policy) {
    // The policy is recorded as its integer value, which the first case expects as 2.
    outcome.policies.push_back(window + "=" + std::to_string(static_cast<int>(policy)));
  };
  auto backend = std::make_unique<tavlin_shell::headless::HeadlessBackend>(std::move(observers));
  tavlin_shell::Builder builder({"Tavlin", "2.2.1", "dev.tavlin.desktop"});
  builder.worker_threads(1);
  // A null factory result registers no facility; that is the no_layer case.
  if (auto webviews = make(*backend)) builder.facility<platform::WebViews>(std::move(webviews));
  auto app = builder.build(std::move(backend));
  EXPECT_TRUE(app);
  log::set_stdout_enabled(false);
  log::set_max_level(log::Level::Trace);
  // Trace level lets the info line through; dropping the first 22 characters makes each captured
  // line start at the bracketed target.
  int sink = log::add_sink([&outcome](std::string_view line) { outcome.lines.emplace_back(line.substr(22)); });
  disable_webview_suspension(**app);  // the build's thread is the main thread
  // The sink holds a reference to the local outcome, so it is removed before that object goes
  // away.
  log::remove_sink(sink);
  return outcome;
}

TEST(WebkitConfig, SetsThePolicyOfMainOrWarnsWhyItCouldNot) {
  Outcome set = configure([](tavlin_shell::headless::HeadlessBackend& b) { return b.make_webviews(); });
  EXPECT_EQ(set.policies, std::vector<std::string>{"main=2"});
  EXPECT_EQ(set.lines, std::vector<std::string>{
                           "[tavlin_desktop_lib::webkit_config][INFO] WebKit inactiveSchedulingPolicy set to None"});

  Outcome no_window = configure([](tavlin_shell::headless::HeadlessBackend& b) {
    b.screen()->remove_window("main");
    b.screen()->add_window("other");
    return b.make_webviews();
  });
  Outcome no_layer = configure([](tavlin_shell::headless::HeadlessBackend&) { return nullptr; });
  // Both cases share one warning because the missing facility and the missing window take the same
  // branch.
  for (const Outcome* o : {&no_window, &no_layer}) {
    EXPECT_TRUE(o->policies.empty());
    EXPECT_EQ(o->lines, std::vector<std::string>{
                            "[tavlin_desktop_lib::webkit_config][WARN] webkit_config: main window not found"});
  }

  Outcome refused =
      configure([](tavlin_shell::headless::HeadlessBackend&) { return std::make_unique<RefusingWebViews>(); });
  // Only the warning appears: the info line is logged inside the callback, which never runs here.
  EXPECT_EQ(refused.lines,
            std::vector<std::string>{
                "[tavlin_desktop_lib::webkit_config][WARN] Failed to configure WebKit scheduling: the web view is gone"});
}

}  // namespace
}  // namespace tavlin_desktop_lib::webkit_config
