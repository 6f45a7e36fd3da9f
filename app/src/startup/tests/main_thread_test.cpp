// Commands that touch the disk answer later, from the runtime: the main thread, which draws the
// tray and the page, never waits for a read, a write, a flush or a rename.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>

#include "startup/testing/test_app.hpp"

namespace {

using namespace tavlin_desktop_lib::testing;

// Each command is posted to the main loop and answered through a Responder; the commands run in
// this order, so is_enabled comes after enable and must answer true, and disable runs before the
// final check.
TEST(MainThread, LaunchAtLoginAndTheTokenFileAreHandledOffTheMainThread) {
  TempHome home;
  Recorder recorder;
  RunningApp running(recorder, bin_dir());
  const fs::path entry = home.root() / "XDG_CONFIG_HOME" / "autostart" / "Tavlin.desktop";
  for (const char* name : {"plugin:autostart|enable", "plugin:autostart|is_enabled", "plugin:autostart|disable",
                           "auth_status", "logout"}) {
    struct Outcome {
      bool answered_during_the_call = false;
      tavlin_base::Result<Json> answer = tavlin_base::fail("no answer");
    };
    // The promise is shared because the responder may run after the posted lambda has returned.
    auto answered = std::make_shared<std::promise<Outcome>>();
    tavlin_shell::App& app = running.app();
    app.post_main([&app, name, answered] {
      auto outcome = std::make_shared<Outcome>();
      // `inside` is true only while app.invoke runs; a responder called synchronously from within
      // invoke sees true, meaning the main thread produced the answer before returning.
      auto inside = std::make_shared<bool>(true);
      tavlin_shell::Invocation call{name, Json::object(), "main", "tavlin://localhost", true};
      app.invoke(call, tavlin_shell::Responder(app, name, [outcome, inside, answered](tavlin_base::Result<Json> result) {
        outcome->answered_during_the_call = *inside;
        outcome->answer = std::move(result);
        // The outcome is copied into the promise, so the test thread never reads the shared object
        // the responder wrote.
        answered->set_value(*outcome);
      }));
      *inside = false;
    });
    auto future = answered->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    Outcome outcome = future.get();
    ASSERT_TRUE(outcome.answer) << name << ": " << outcome.answer.error();
    EXPECT_FALSE(outcome.answered_during_the_call) << name << " ran on the main thread";
    if (std::string(name) == "plugin:autostart|is_enabled") {
      EXPECT_EQ(*outcome.answer, Json(true));
    }
  }
  // After disable, no autostart entry is left under the temporary XDG_CONFIG_HOME.
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
