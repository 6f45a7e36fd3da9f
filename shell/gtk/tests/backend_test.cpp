// The backend in this process, on a virtual X server and a private session bus with the stand-in
// notification server. The thread-sanitized build runs it too: notifications and scripts come
// from runtime workers, as the tunnel and the measurements send them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stand_ins.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/gtk/backend.hpp"

namespace tavlin_shell::gtk {
namespace {

using namespace std::chrono_literals;

TEST(GtkBackendTest, NotificationsAndScriptsFromWorkers) {
  tavlin_test::StandIns services;
  Options options;
  WindowSpec hidden;
  hidden.visible = false;
  options.windows.push_back(hidden);
  Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create(std::move(options));
  ASSERT_TRUE(backend) << backend.error();

  struct Sent {
    std::string title;
    std::optional<std::string> icon;
  };
  const std::vector<Sent> sent{{"plain", std::nullopt},
                               {"with an icon", "/usr/share/icons/tavlin.png"},
                               {"second plain", std::nullopt},
                               {"ümlaut & <markup>", "/tmp/a b.png"}};
  Builder builder(AppInfo{"Tavlin", "0", "dev.tavlin.test"});
  builder.facility<Notifier>((*backend)->make_notifier()).worker_threads(sent.size() + 1);
  GtkBackend* shell = backend->get();
  std::promise<Result<std::string>> answered;
  std::future<Result<std::string>> script = answered.get_future();
  std::thread waiter;
  bool all_shown = false;
  builder.setup([&](App& app) -> Result<void> {
    for (const Sent& one : sent) {
      app.spawn([&app, one] {
        EXPECT_TRUE(app.facility<Notifier>().show({one.title, "body of " + one.title, one.icon}));
      });
    }
    app.spawn([&] {
      shell->run_script("main", "return {sum: 1 + 1};", [&](Result<std::string> json) { answered.set_value(json); });
    });
    waiter = std::thread([&] {
      all_shown = services.wait([&](const auto&, const auto& shown) { return shown.size() >= sent.size(); }, 20s);
      script.wait_for(20s);
      app.exit(0);
    });
    return {};
  });
  Result<std::unique_ptr<App>> app = builder.build(std::move(*backend));
  ASSERT_TRUE(app) << app.error();
  Result<int> ran = (*app)->run();
  if (waiter.joinable()) waiter.join();
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(all_shown);
  ASSERT_EQ(script.wait_for(0s), std::future_status::ready);
  Result<std::string> json = script.get();
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(*json, R"({"sum":2})");

  std::vector<tavlin_test::ShownNotification> shown = services.notifications();
  ASSERT_EQ(shown.size(), sent.size());
  for (const Sent& one : sent) {
    auto found = std::find_if(shown.begin(), shown.end(), [&](const auto& s) { return s.summary == one.title; });
    ASSERT_NE(found, shown.end()) << one.title;
    EXPECT_EQ(found->body, "body of " + one.title);
    EXPECT_EQ(found->icon, one.icon.value_or(""));
    EXPECT_EQ(found->app_name, "Tavlin");
  }
}

}  // namespace
}  // namespace tavlin_shell::gtk
