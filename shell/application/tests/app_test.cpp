/*
 * Tests the App built over a headless backend: exact-name command dispatch, plugin routing and
 * access checks, answers from workers delivered once on the main thread, setup and facility
 * failures, exit codes, per-type managed state, and the data, log and resource directories. Most
 * tests make a Builder, register handlers or setup steps, build, and run the main loop on the test
 * thread. invoke_all issues calls from setup and exits once each call has been answered. Tests
 * that change process-wide settings (environment variables, the address-space limit) reset them
 * before returning.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_test/main_thread.hpp"

using namespace tavlin_shell;

// An address-space limit cannot work under a sanitizer, which reserves terabytes at start.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVLIN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature rather than the GCC macros checked above.
#define TAVLIN_SANITIZED 1
#endif
#endif

namespace {

// A failed build is recorded as a test failure with its text before the App is taken out of the
// result.
std::unique_ptr<App> build(Builder& builder) {
  auto app = builder.build(std::make_unique<headless::HeadlessBackend>(headless::Observers{}));
  EXPECT_TRUE(app) << app.error();
  return std::move(app).value();
}

// The third field is the identifier that the path tests expect as the last directory component, as
// in /h/.local/share/dev.tavlin.test.
Builder builder() { return Builder({"Tavlin", "2.2.1", "dev.tavlin.test"}); }

// Invokes `name` on the main thread once the loop runs and answers what the responder got.
std::vector<tavlin_base::Result<Json>> invoke_all(Builder& b, const std::vector<Invocation>& calls) {
  // Answers are kept in arrival order, not call order; the responders and the setup step capture
  // this vector and `calls` by reference, so both must outlive run().
  std::vector<tavlin_base::Result<Json>> answers;
  b.setup([&](App& app) -> tavlin_base::Result<void> {
    for (const auto& call : calls) {
      // Each call gets its own Responder, which checks that it is called on the main thread and
      // ends the loop with code 0 once there are as many answers as calls; a call never answered
      // means exit is never called.
      app.invoke(call, Responder(app, call.name, [&, &app = app](tavlin_base::Result<Json> answer) {
        EXPECT_TRUE(app.is_main_thread());
        answers.push_back(std::move(answer));
        if (answers.size() == calls.size()) app.exit(0);
      }));
    }
    return {};
  });
  auto app = build(b);
  EXPECT_TRUE(app->run());
  return answers;
}

// An invocation with an empty object body from window "main"; other_window below shows that the
// third field is the window the access check reads.
Invocation call(std::string name) { return {std::move(name), Json::object(), "main", "tavlin://localhost", true}; }

// A facility that appends its name to a log the test owns when started, and fails with "<name>
// cannot start" when asked to; log_ is a reference, so that vector must outlive it.
class Recording : public Facility {
 public:
  Recording(std::vector<std::string>& log, std::string name, bool fails = false)
      : log_(log), name_(std::move(name)), fails_(fails) {}
  tavlin_base::Result<void> start(App&) override {
    log_.push_back(name_);
    if (fails_) return tavlin_base::fail(name_ + " cannot start");
    return {};
  }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  bool fails_;
};
// First and Second are distinct types, so two facilities can be registered side by side and
// find_facility can tell them apart.
class First : public Recording {
  using Recording::Recording;
};
class Second : public Recording {
  using Recording::Recording;
};

}  // namespace

TEST(AppDispatch, RoutesByExactNameAndRejectsTheRest) {
  auto b = builder();
  b.on_command([](App&, const Invocation& c, const Responder& r) {
     // Returning false lets the name fall through; the comparison is exact, so "Tunnel_state" and
     // "tunnel_state " end as not found.
     if (c.name != "tunnel_state") return false;
     r.resolve(true);
     return true;
   })
      .plugin("store", [](App&, std::string_view cmd, const Invocation&, const Responder& r) {
        if (cmd != "load") return false;
        r.resolve(7);
        return true;
      })
      .access_check([](const Invocation& c) -> tavlin_base::Result<void> {
        // Only calls from a window other than "main" are refused, and the refusal text becomes the
        // answer, as answers[7] shows.
        if (c.name == "plugin:store|load" && c.window != "main") return tavlin_base::fail("not allowed");
        return {};
      });
  Invocation other_window = call("plugin:store|load");
  other_window.window = "other";
  // Arguments as deep as the limit allows, one level more, and a body that is no object.
  auto with_body = [](std::string name, Json body) {
    Invocation c = call(std::move(name));
    c.body = std::move(body);
    return c;
  };
  // nested(2) parses "[[]]"; inside the "config" object, max_json_depth - 1 arrays reach the limit
  // exactly and one more array goes past it.
  auto nested = [](std::size_t levels) { return Json::parse(std::string(levels, '[') + std::string(levels, ']')); };
  auto answers = invoke_all(b, {call("tunnel_state"), call("Tunnel_state"), call("tunnel_state "),
                                call("plugin:store|load"), call("plugin:store|save"), call("plugin:nope|load"),
                                call("plugin:store"), other_window,
                                with_body("tunnel_state", Json{{"height", 1}, {"config", nested(max_json_depth - 1)}}),
                                with_body("tunnel_state", Json{{"height", 1}, {"config", nested(max_json_depth)}}),
                                with_body("plugin:store|load", nested(max_json_depth + 1))});
  ASSERT_EQ(answers.size(), 11u);
  EXPECT_EQ(*answers[0], Json(true));
  EXPECT_EQ(answers[1].error(), "Command Tunnel_state not found");
  EXPECT_EQ(answers[2].error(), "Command tunnel_state  not found");
  EXPECT_EQ(*answers[3], Json(7));
  EXPECT_EQ(answers[4].error(), "Command plugin:store|save not found");
  EXPECT_EQ(answers[5].error(), "Command plugin:nope|load not found");
  EXPECT_EQ(answers[6].error(), "Command plugin:store not found");
  EXPECT_EQ(answers[7].error(), "not allowed");
  EXPECT_EQ(*answers[8], Json(true));
  // The error names the key whose value is too deep; a body that is an array instead of an object
  // is reported under `args`, as answers[10] shows.
  EXPECT_EQ(answers[9].error(), "invalid args `config` for command `tunnel_state`: nested too deeply");
  EXPECT_EQ(answers[10].error(), "invalid args `args` for command `plugin:store|load`: nested too deeply");
}

TEST(AppDispatch, AnswersFromWorkersArriveOnTheMainThreadOnceAndDroppedOnesAreRejected) {
  auto b = builder();
  b.on_command([](App& app, const Invocation& c, const Responder& r) {
    if (c.name == "twice") {
      // The task holds a copy of the Responder; only the first answer counts, so the reject after
      // resolve is dropped.
      app.spawn([r] {
        r.resolve("first");
        r.reject("second");
      });
    } else {
      app.spawn([r] {});  // the task ends without answering
    }
    return true;
  });
  auto answers = invoke_all(b, {call("twice")});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(*answers[0], Json("first"));
  auto b2 = builder();
  b2.on_command([](App& app, const Invocation&, const Responder& r) {
    app.spawn([r] {});
    return true;
  });
  auto dropped = invoke_all(b2, {call("forgotten")});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].error(), "command forgotten ended without an answer");

  // A handler or a task that throws answers with an error; the process, its workers and its main
  // loop go on and answer the calls after it.
  auto b3 = builder();
  b3.on_command([](App& app, const Invocation& c, const Responder& r) {
    // A throw from the handler itself becomes "command <name> failed: " plus the exception text.
    if (c.name == "throws") throw std::runtime_error("bad state");
    if (c.name == "throws_on_a_worker") {
      // A throw inside a worker task does not carry its text: the task's Responder copy goes away
      // unanswered, so the call ends "without an answer".
      app.spawn([r] { throw std::runtime_error("worker failure"); });
    } else if (c.name == "throws_on_the_main_thread") {
      // The same holds for a task posted to the main thread from a worker.
      app.spawn([&app, r] { app.post_main([r] { throw std::logic_error("main failure"); }); });
    } else {
      app.spawn([r] { r.resolve("still here"); });
    }
    return true;
  });
  auto thrown = invoke_all(b3, {call("throws"), call("throws_on_a_worker"), call("throws_on_the_main_thread"),
                                call("after")});
  ASSERT_EQ(thrown.size(), 4u);
  std::vector<std::string> texts;
  for (const auto& answer : thrown) texts.push_back(answer ? answer->dump() : answer.error());
  // Worker tasks finish in any order, so the texts are compared without regard to order; answers
  // render as their JSON dump and errors as their text.
  EXPECT_THAT(texts, testing::UnorderedElementsAre("command throws failed: bad state",
                                                   "command throws_on_a_worker ended without an answer",
                                                   "command throws_on_the_main_thread ended without an answer",
                                                   "\"still here\""));
}

TEST(AppLoop, SetupFailureEndsTheRunWithItsText) {
  auto b = builder();
  b.setup([](App&) -> tavlin_base::Result<void> { return tavlin_base::fail("tray icon missing"); });
  auto app = build(b);
  auto ran = app->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "Failed to setup app: tray icon missing");
}

TEST(AppLoop, ExitCodeAndWaitingForTheMainThreadFromAWorker) {
  auto b = builder();
  std::thread::id ran_on;
  b.setup([&](App& app) -> tavlin_base::Result<void> {
    // The worker blocks until the main thread has run the lambda, then ends the loop from the
    // worker with code 4, which run() returns.
    app.spawn([&] {
      tavlin_test::run_on_main_and_wait(app, [&] { ran_on = std::this_thread::get_id(); });
      app.exit(4);
    });
    return {};
  });
  auto app = build(b);
  auto ran = app->run();
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, 4);
  // The main thread is the one that called run(), here the test's own thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Destroying the App while a worker waits for the main thread, which no longer runs its loop: the
// wait is released and the App goes away. A hang fails the check below instead of the whole run.
TEST(AppLoop, DestroyingTheAppReleasesAWorkerWaitingForTheMainThread) {
  // The promise is shared because the detached thread may outlive this test if it hangs.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> finished = done->get_future();
  std::thread([done] {
    // run() is never called, so no main loop ever runs the lambda the worker waits on.
    auto b = builder();
    auto app = build(b);
    std::promise<void> waiting;
    std::future<void> entered = waiting.get_future();
    bool ran = false;
    App& running = *app;
    running.spawn([&] {
      // Signalled before the wait begins, so the reset below happens while the worker waits or is
      // about to.
      waiting.set_value();
      tavlin_test::run_on_main_and_wait(running, [&] { ran = true; });
    });
    entered.wait();
    // Destroying the App has to release the waiting worker without running its lambda, so ran
    // stays false.
    app.reset();
    done->set_value(!ran);
  }).detach();  // left behind only when it hangs
  // A hang shows up here as a timeout after 10 seconds instead of blocking the whole test run.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(finished.get());  // the task was dropped unrun
}

TEST(AppBuild, FacilitiesStartInRegistrationOrderAndAFailureStopsTheBuild) {
  std::vector<std::string> started;
  auto b = builder();
  // Facilities start during build, in the order they were registered.
  b.facility<First>(std::make_unique<First>(started, "first")).facility<Second>(std::make_unique<Second>(started, "second"));
  auto app = build(b);
  EXPECT_THAT(started, ::testing::ElementsAre("first", "second"));
  EXPECT_NE(app->find_facility<Second>(), nullptr);
  // Looking up a type that was never registered gives nullptr.
  EXPECT_EQ(app->find_facility<Events>(), nullptr);

  started.clear();
  auto failing = builder();
  // The first facility fails, so the build ends with its text and the second never starts.
  failing.facility<First>(std::make_unique<First>(started, "first", true))
      .facility<Second>(std::make_unique<Second>(started, "second"));
  auto broken = failing.build(std::make_unique<headless::HeadlessBackend>(headless::Observers{}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "first cannot start");
  EXPECT_THAT(started, ::testing::ElementsAre("first"));

#ifndef TAVLIN_SANITIZED
  // No address space left for the workers' stacks: the build fails like any other, before any
  // facility starts.
  started.clear();
  auto cramped = builder();
  cramped.worker_threads(64).facility<First>(std::make_unique<First>(started, "first"));
  // The first field of /proc/self/statm is the process's current total size in pages.
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  // The limit is the current size plus 4 << 20 = 4194304 bytes (4 MiB), too little to map stacks
  // for 64 workers.
  tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (4u << 20);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  auto no_room = cramped.build(std::make_unique<headless::HeadlessBackend>(headless::Observers{}));
  // The old limit comes back straight after the build, before any assertion can end the test
  // early.
  setrlimit(RLIMIT_AS, &old);
  ASSERT_FALSE(no_room);
  // The runtime fails before any facility starts, so the log stays empty.
  EXPECT_THAT(no_room.error(), ::testing::StartsWith("cannot start the runtime's worker threads: "));
  EXPECT_TRUE(started.empty());
#endif
}

TEST(AppBuild, ManagedStateIsOnePerType) {
  auto b = builder();
  // The second manage<int> does not replace the first: state<int>() stays 1.
  b.manage<int>(1).manage<int>(2).manage<std::string>("s");
  auto app = build(b);
  EXPECT_EQ(app->state<int>(), 1);
  EXPECT_EQ(app->state<std::string>(), "s");
  // A type that was never managed gives nullptr from try_state.
  EXPECT_EQ(app->try_state<double>(), nullptr);
}

TEST(AppPaths, DataAndLogDirectoriesFollowXdgAndHome) {
  struct Case {
    const char* home;
    const char* data;
    const char* state;
    std::string data_dir;  // empty: an error
    std::string log_dir;
  };
  // An XDG variable counts only when it is an absolute path; a relative or empty one falls back to
  // HOME/.local/share or HOME/.local/state, and with neither usable the directory is an error.
  const Case cases[] = {
      {"/h", nullptr, nullptr, "/h/.local/share/dev.tavlin.test", "/h/.local/state/dev.tavlin.test"},
      {"/h", "/x/data", "/x/state", "/x/data/dev.tavlin.test", "/x/state/dev.tavlin.test"},
      {"/h", "relative", "", "/h/.local/share/dev.tavlin.test", "/h/.local/state/dev.tavlin.test"},
      {nullptr, "/x/data", nullptr, "/x/data/dev.tavlin.test", ""},
      {"", nullptr, nullptr, "", ""},
  };
  auto b = builder();
  auto app = build(b);
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  const char* saved_home = std::getenv("HOME");
  std::string home = saved_home ? saved_home : "";
  for (const auto& c : cases) {
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("XDG_STATE_HOME", c.state);
    auto data = app->data_dir();
    auto log = app->log_dir();
    // An error is mapped to the empty string so that it matches the cases' "empty: an error" rows.
    EXPECT_EQ(data ? data->string() : "", c.data_dir);
    EXPECT_EQ(log ? log->string() : "", c.log_dir);
    if (!log) {
      // Every failed log directory must mention the home directory in its text.
      EXPECT_THAT(log.error(), ::testing::HasSubstr("home directory"));
    }
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
}

TEST(AppPaths, ResourceDirectoryIsTheExecutablesOrTheOverride) {
  auto b = builder();
  auto app = build(b);
  // By default the resource directory is the one holding the running executable, read through
  // /proc/self/exe.
  EXPECT_EQ(*app->resource_dir(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
  auto b2 = builder();
  b2.resource_dir("/opt/resources");
  EXPECT_EQ(*build(b2)->resource_dir(), "/opt/resources");
}
