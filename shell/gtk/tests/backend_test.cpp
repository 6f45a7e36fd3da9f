// The backend in this process, on a virtual X server and a private session bus with the stand-in
// notification server. The thread-sanitized build runs it too: notifications and events come from
// runtime workers, as the tunnel sends them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "page_script.hpp"
#include "stand_ins.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/gtk/backend.hpp"
#include "tavlin_shell/platform/events.hpp"

namespace tavlin_shell::assets {
// The asset table of the fixture page that the test's hidden window loads.
Table fixture_page();
}

namespace tavlin_shell::gtk {
namespace {

using namespace std::chrono_literals;

// Runs `body` in the page from the test's thread and waits for its JSON result.
tavlin_base::Result<std::string> page_script(const std::string& body) {
  // The promise lives in a shared_ptr because the callback owns a copy. If the page answers after
  // the ten-second wait has given up, set_value still has a promise to fill.
  auto answered = std::make_shared<std::promise<tavlin_base::Result<std::string>>>();
  std::future<tavlin_base::Result<std::string>> answer = answered->get_future();
  tavlin_test::run_page_script_on_main(body, [answered](tavlin_base::Result<std::string> json) { answered->set_value(json); });
  // A timeout becomes a failed result, so callers can retry instead of hanging.
  if (answer.wait_for(10s) != std::future_status::ready) return tavlin_base::fail("the page did not answer");
  return answer.get();
}

TEST(GtkBackendTest, NotificationsAndEventsFromWorkers) {
  tavlin_test::StandIns services;
  assets::EmbeddedAssets page(assets::fixture_page());
  Options options;
  options.assets = &page;
  // A single window that is never shown: the page still loads and runs scripts, but no map or
  // focus handling is involved.
  WindowSpec hidden;
  hidden.visible = false;
  options.windows.push_back(hidden);
  tavlin_base::Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create(std::move(options));
  ASSERT_TRUE(backend) << backend.error();

  struct Sent {
    std::string title;
    std::optional<std::string> icon;
  };
  // The titles and paths cover non-ASCII text, an ampersand, markup-like brackets and a path with
  // a space. Two entries have no icon.
  const std::vector<Sent> sent{{"plain", std::nullopt},
                               {"with an icon", "/usr/share/icons/tavlin.png"},
                               {"second plain", std::nullopt},
                               {"ümlaut & <markup>", "/tmp/a b.png"}};
  constexpr int kEvents = 4;
  Builder builder(AppInfo{"Tavlin", "0", "dev.tavlin.test"});
  builder.facility<Notifier>((*backend)->make_notifier())
      .facility<Events>((*backend)->make_events())
      .facility<platform::EventListeners>(std::make_unique<platform::EventListeners>())
      .worker_threads(sent.size() + 1);
  std::thread waiter;
  bool all_shown = false;
  tavlin_base::Result<std::string> received = tavlin_base::fail("not asked");
  builder.setup([&](App& app) -> tavlin_base::Result<void> {
    for (const Sent& one : sent) {
      // Each show runs on a worker thread, which is the cross-thread path the sanitized build
      // checks.
      app.spawn([&app, one] {
        EXPECT_TRUE(app.facility<Notifier>().show({one.title, "body of " + one.title, one.icon}));
      });
    }
    // The waiter runs on its own thread because page_script blocks until the main loop runs the
    // script; blocking the main thread here would stop it from answering.
    waiter = std::thread([&] {
      // The page subscribes once its document (and the bridge in it) is there.
      tavlin_base::Result<std::string> handler = tavlin_base::fail("no bridge");
      // Up to 100 tries at 50 ms apart, about five seconds, until the document is complete and the
      // bridge object exists.
      for (int i = 0; i < 100 && !handler; ++i) {
        handler = page_script(
            "if (document.readyState !== 'complete' || !window.__tavlinBridge) throw 'loading';"
            "window.__got = [];"
            "return window.__tavlinBridge.register(m => window.__got.push(m));");
        if (!handler) std::this_thread::sleep_for(50ms);
      }
      if (handler) {
        // register answers with the handler's id as text, which stoull turns into the number the
        // listener is stored under.
        app.facility<platform::EventListeners>().listen("main", "test://tick", std::stoull(*handler));
        for (int i = 0; i < kEvents; ++i) app.spawn([&app, i] { app.emit("test://tick", i); });
        // Up to 200 polls, about ten seconds. The page returns null until all four events have
        // arrived, and sorts them because workers may deliver them in any order.
        for (int i = 0; i < 200; ++i) {
          received = page_script("return window.__got.length < " + std::to_string(kEvents) +
                                 " ? null : window.__got.map(m => m.event + '=' + m.payload).sort();");
          if (received && *received != "null") break;
          std::this_thread::sleep_for(50ms);
        }
      } else {
        received = handler;
      }
      // Waits up to 20 seconds for the notification service to have recorded every sent
      // notification, then stops the loop, whatever was received.
      all_shown = services.wait([&](const auto&, const auto& shown) { return shown.size() >= sent.size(); }, 20s);
      // exit makes run() on the main thread return.
      app.exit(0);
    });
    return {};
  });
  tavlin_base::Result<std::unique_ptr<App>> app = builder.build(std::move(*backend));
  ASSERT_TRUE(app) << app.error();
  tavlin_base::Result<int> ran = (*app)->run();
  // The join comes after run returns, because the waiter writes to this test's locals.
  if (waiter.joinable()) waiter.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(all_shown);
  ASSERT_TRUE(received) << received.error();
  // The sorted "event=payload" strings, returned by the page as a JSON array.
  EXPECT_EQ(*received, R"(["test://tick=0","test://tick=1","test://tick=2","test://tick=3"])");

  std::vector<tavlin_test::ShownNotification> shown = services.notifications();
  ASSERT_EQ(shown.size(), sent.size());
  for (const Sent& one : sent) {
    // Notifications are matched by title, because workers may show them in any order.
    auto found = std::find_if(shown.begin(), shown.end(), [&](const auto& s) { return s.summary == one.title; });
    ASSERT_NE(found, shown.end()) << one.title;
    EXPECT_EQ(found->body, "body of " + one.title);
    // A notification sent without an icon is expected to arrive with an empty icon string.
    EXPECT_EQ(found->icon, one.icon.value_or(""));
    EXPECT_EQ(found->app_name, "Tavlin");
  }
}

}  // namespace
}  // namespace tavlin_shell::gtk
