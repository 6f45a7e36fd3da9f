#pragma once
// Test support for the application's modules: a temporary home, a recorder of what the headless
// backend shows, and the application, composed as a start composes it, running its main loop on a
// thread of its own.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "startup/application.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_test/temp_home.hpp"

namespace tavlin_desktop_lib::testing {

namespace fs = std::filesystem;
using tavlin_shell::Json;

using tavlin_test::TempHome;

// One thing the headless backend showed.
struct Record {
  std::string kind;  // "event", "notification", "open_url"
  std::string name;  // event name, notification title, or the URL
  Json payload;      // event payload; notification {"body","icon"}
};

class Recorder {
 public:
  tavlin_shell::headless::Observers observers() {
    tavlin_shell::headless::Observers observers;
    observers.event = [this](const std::string& event, const Json& payload) {
      if (on_event_) on_event_(event, payload);
      if (!keep_events_) return;
      add({"event", event, payload});
    };
    observers.notification = [this](const tavlin_shell::Notification& n) {
      add({"notification", n.title, Json{{"body", n.body}, {"icon", n.icon ? Json(*n.icon) : Json(nullptr)}}});
    };
    observers.open_url = [this](const std::string& url) { add({"open_url", url, nullptr}); };
    return observers;
  }

  // Called first for every event, on the emitting thread (set before the App is built).
  void on_event(std::function<void(const std::string&, const Json&)> hook, bool keep_events = true) {
    on_event_ = std::move(hook);
    keep_events_ = keep_events;
  }

  std::vector<Record> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // Waits until a record of `kind` named `name` exists; answers it.
  std::optional<Record> wait_for(const std::string& kind, const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    std::optional<Record> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (r.kind == kind && r.name == name) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void add(Record record) {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(record));
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Record> records_;
  std::function<void(const std::string&, const Json&)> on_event_;
  bool keep_events_ = true;
};

// Calls a command as the page in `window` would (with local or remote content), from a thread
// other than the loop's, and waits for its answer.
inline tavlin_base::Result<Json> invoke_from_page(tavlin_shell::App& app, const std::string& name,
                                                   std::variant<Json, tavlin_shell::Bytes> body,
                                                   const std::string& window = "main", bool local = true) {
  auto answer = std::make_shared<std::promise<tavlin_base::Result<Json>>>();
  auto future = answer->get_future();
  tavlin_shell::Invocation call{name, std::move(body), window, local ? "tavlin://localhost" : "https://example.com",
                                local};
  app.post_main([&app, call, answer] {
    app.invoke(call, tavlin_shell::Responder(app, call.name, [answer](tavlin_base::Result<Json> result) {
      answer->set_value(std::move(result));
    }));
  });
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return tavlin_base::fail("no answer");
  return future.get();
}

// The application composed as a start composes it (without the setup hook) on the headless
// backend; its main loop runs on a thread of its own.
class RunningApp {
 public:
  // `adjust` sees the backend before the App is built (on the loop's thread); the backend shows
  // on `screen`.
  RunningApp(Recorder& recorder, const fs::path& resource_dir,
             const std::function<void(tavlin_shell::headless::HeadlessBackend&)>& adjust = {},
             std::shared_ptr<tavlin_shell::ui::headless::Screen> screen = nullptr) {
    std::promise<void> built;
    main_ = std::thread([&] {
      auto context = build_context(tavlin_shell::assets::EmbeddedAssets({}));
      if (!context) {
        ADD_FAILURE() << context.error();
        built.set_value();
        return;
      }
      auto backend = std::make_unique<tavlin_shell::headless::HeadlessBackend>(recorder.observers(), screen);
      if (adjust) adjust(*backend);
      backend_ = backend.get();
      auto builder = compose(*backend, std::make_shared<const AppContext>(std::move(context).value()), {});
      builder.resource_dir(resource_dir);
      auto app = builder.build(std::move(backend));
      if (!app) {
        ADD_FAILURE() << app.error();
        built.set_value();
        return;
      }
      app_ = std::move(app).value();
      built.set_value();
      auto code = app_->run();
      exit_code_.set_value(code ? *code : -1);
      app_.reset();
    });
    built.get_future().wait();
  }
  ~RunningApp() {
    if (app_) app_->exit(0);
    main_.join();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  tavlin_shell::App& app() { return *app_; }
  tavlin_shell::headless::HeadlessBackend& backend() { return *backend_; }

  // Calls a command as the page would and waits for its answer.
  tavlin_base::Result<Json> invoke(const std::string& name, std::variant<Json, tavlin_shell::Bytes> body = Json::object()) {
    return invoke_from_page(*app_, name, std::move(body));
  }

  // The exit code once the loop ended by itself, or nothing after `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) {
    auto future = exit_code_.get_future();
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  std::thread main_;
  std::unique_ptr<tavlin_shell::App> app_;
  tavlin_shell::headless::HeadlessBackend* backend_ = nullptr;
  std::promise<int> exit_code_;
};

// Where the build places the development client `tavlin` (and icons/).
inline fs::path bin_dir() { return TAVLIN_TEST_BIN_DIR; }

}  // namespace tavlin_desktop_lib::testing
