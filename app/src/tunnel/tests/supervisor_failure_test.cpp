// The supervisor's failure table, and output of clients that were already stopped.
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "tavlin_test/processes.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
using namespace std::chrono_literals;
using tavlin_shell::Json;

namespace {

// Arguments as the page sends them: parsed from text, so numbers are unsigned.
const Json kHttp3000 = Json::parse(R"({"config":{"protocol":"http","port":3000}})");
// start_tunnel and stop_tunnel answer with exactly this text once the state's lock is poisoned,
// and open_inspector does the same once the inspector lock is poisoned.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

template <class T>
void poison(tavlin_shell::PoisonLock<T>& lock) {
  // The guard from lock() is a temporary that marks the lock poisoned and is released at the end
  // of this statement, so every later user of the lock meets the poisoned state.
  lock.lock().poison();
}

class SupervisorFailures : public ::testing::Test {
 protected:
  // Clears any scenario an earlier test left in the process environment, so the client runs its
  // default behaviour unless a test sets one.
  SupervisorFailures() { ::unsetenv("TAVLIN_DEV_SCENARIO"); }
  ~SupervisorFailures() override {
    auto v = state().value.lock();
    // Kills a client still held in the slot so no child outlives the test; the result is ignored
    // because the child may already have ended.
    if (v->child) (void)v->child->kill();
  }
  tunnel::TunnelState& state() { return running_->app().state<tunnel::TunnelState>(); }
  tavlin_base::Result<Json> invoke(const std::string& name, const Json& args = Json::object()) {
    return running_->invoke(name, args);
  }

  TempHome home_;
  Recorder recorder_;
  fs::path resources_ = bin_dir();
  // Declared last because members are built in declaration order and the application needs the
  // recorder and resources path; it is also destroyed first.
  std::unique_ptr<RunningApp> running_ = std::make_unique<RunningApp>(recorder_, resources_);
};

}  // namespace

TEST_F(SupervisorFailures, MissingClientFailsTheStartWithTheSystemText) {
  fs::path empty = home_.root() / "no-client";
  fs::create_directories(empty);
  running_.reset();  // one application (and main loop) at a time
  // The resources path is an empty directory, so spawning finds no client and the system's
  // file-not-found text becomes the answer.
  running_ = std::make_unique<RunningApp>(recorder_, empty);
  auto answer = invoke("start_tunnel", kHttp3000);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(state().generation(), 2u);
  EXPECT_EQ(*invoke("tunnel_state"), (Json{{"running", false}, {"ready", nullptr}}));
}

TEST_F(SupervisorFailures, NoDataDirectoryGivesAnAnonymousStartWithoutHome) {
  home_.forget();
  ::setenv("TAVLIN_DEV_SCENARIO", "echo", 1);
  ASSERT_TRUE(invoke("start_tunnel", kHttp3000));
  auto echo = recorder_.wait_for("event", "tavlin://log");
  ASSERT_TRUE(echo);
  // The echo client reports its environment in a log line; null means the variable was absent, so
  // with no data directory neither home nor token is passed.
  EXPECT_EQ(Json::parse(echo->payload.get<std::string>())["env"],
            (Json{{"TAVLIN_HOME", nullptr}, {"TAVLIN_TOKEN", nullptr}}));
}

TEST_F(SupervisorFailures, AHomeThatCannotBeCreatedIsStillPassed) {
  fs::create_directories(home_.data_dir());
  // A regular file where the home directory belongs makes creating it fail; the start goes on and
  // passes that path anyway.
  std::ofstream(home_.cli_home()) << "in the way";
  ::setenv("TAVLIN_DEV_SCENARIO", "echo", 1);
  ASSERT_TRUE(invoke("start_tunnel", kHttp3000));
  auto echo = recorder_.wait_for("event", "tavlin://log");
  ASSERT_TRUE(echo);
  EXPECT_EQ(Json::parse(echo->payload.get<std::string>())["env"]["TAVLIN_HOME"], home_.cli_home().string());
}

TEST_F(SupervisorFailures, APoisonedStateFailsStartAndStop) {
  poison(state().value);
  auto started = invoke("start_tunnel", kHttp3000);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kPoisoned);
  EXPECT_FALSE(state().running());
  auto stopped = invoke("stop_tunnel");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kPoisoned);
  EXPECT_EQ(state().generation(), 2u);  // the start's stop and this stop; nothing spawned
  EXPECT_EQ(state().client_pid(), std::nullopt);
}

TEST_F(SupervisorFailures, APoisonedStateHidesTheLiveTunnelButAStopStillKills) {
  ASSERT_TRUE(invoke("start_tunnel", kHttp3000));
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  poison(state().value);
  // With the state lock poisoned, tunnel_state still reports running but no longer shows the ready
  // details.
  EXPECT_EQ(*invoke("tunnel_state"), (Json{{"running", true}, {"ready", nullptr}}));
  std::optional<pid_t> pid = state().client_pid();
  ASSERT_TRUE(pid);
  recorder_.clear();
  auto stopped = invoke("stop_tunnel");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kPoisoned);
  // The stop answers with the poison error, yet the client still ends and no stopped event or
  // notification follows.
  EXPECT_TRUE(tavlin_test::ends_within(*pid, 2s));
  EXPECT_FALSE(state().running());
  EXPECT_TRUE(recorder_.records().empty());
}

TEST_F(SupervisorFailures, PoisonedLocksOnReadyAndAtTheEndSkipOnlyTheirUpdate) {
  ::setenv("TAVLIN_DEV_SCENARIO", "ready,exit", 1);
  ::setenv("TAVLIN_DEV_EXIT_DELAY_MS", "300", 1);
  ASSERT_TRUE(invoke("start_tunnel", kHttp3000));
  poison(running_->app().state<tunnel::InspectorUrl>().url);
  // Both locks are poisoned after the start returns, so the ready line's inspector update and the
  // end's state update meet them, while the records below still arrive in order.
  poison(state().value);
  ASSERT_TRUE(recorder_.wait_for("notification", "Tunnel disconnected"));
  std::vector<std::string> names;
  for (const auto& r : recorder_.records()) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tunnel live", "tavlin://ready", "tavlin://stopped", "Tunnel disconnected"}));
  EXPECT_FALSE(state().running());
  auto opened = invoke("open_inspector");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kPoisoned);
}

TEST_F(SupervisorFailures, OpenerFailureIsTheAnswer) {
  running_.reset();
  running_ = std::make_unique<RunningApp>(recorder_, resources_, [](auto& backend) {
    // The test backend fails URL opens with this text, which open_inspector passes back unchanged.
    backend.set_opener_failure("no handler for http");
  });
  auto opened = invoke("open_inspector");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no handler for http");
}

TEST_F(SupervisorFailures, OutputOfAStoppedClientNeverMakesItLiveAgain) {
  tunnel::TunnelState& s = state();
  auto& app = running_->app();
  tavlin_desktop_core::CliEvent ready{tavlin_desktop_core::CliEvent::Ready{"http://old", "old", "t", "http://i"}};
  // Raises the generation by hand to stand for a client's; the stop then moves past it, so events
  // carrying old_generation are stale.
  std::uint64_t old_generation = ++s.value.lock()->generation;
  ASSERT_TRUE(tunnel::stop_tunnel(s));
  tunnel::emit_event(app, ready, old_generation);
  tunnel::emit_event(app, {tavlin_desktop_core::CliEvent::Error{"late"}}, old_generation);
  // Stale ready and error lines produce no record, leave the state idle and leave the inspector
  // URL unset.
  EXPECT_TRUE(recorder_.records().empty());
  EXPECT_EQ(tunnel::to_json(tunnel::tunnel_state(s)), (Json{{"running", false}, {"ready", nullptr}}));
  EXPECT_EQ(*app.state<tunnel::InspectorUrl>().url.lock(), std::nullopt);

  // The same ready line tagged with the current generation gives two records, a notification and
  // an event, and sets the inspector URL.
  tunnel::emit_event(app, ready, s.generation());
  EXPECT_EQ(recorder_.records().size(), 2u);
  EXPECT_EQ(*app.state<tunnel::InspectorUrl>().url.lock(), "http://i");
}
