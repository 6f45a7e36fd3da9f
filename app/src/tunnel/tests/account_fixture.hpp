/*
 * Points the application at an in-process scripted account service and runs it under a temporary
 * home, with a recorder taking what the app emits. Each test's environment variable is set before
 * the app starts and unset only after it has stopped. Tests drive the callback-style commands
 * through call(), which blocks for the answer with a 30-second cap, then check the stored token,
 * the service's received requests and the recorder's event and open_url records. LogCapture raises
 * the log levels and keeps every line written while it lives, so that a test can search them.
 */
#pragma once
// The application on the headless backend, pointed at a stand-in account service.
#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_test/stand_in_service.hpp"
#include "token/token.hpp"
#include "tunnel/account.hpp"

namespace tavlin_desktop_lib::testing {

using tavlin_test::Reply;

class AccountService : public ::testing::Test {
 protected:
  // Set before the app starts, so every command in the test reaches the scripted service unless
  // the test sets the variable again.
  void SetUp() override {
    ::setenv("TAVLIN_API_URL", service.base_url().c_str(), 1);
    running.emplace(recorder, bin_dir());
  }
  void TearDown() override {
    // Stops the application before the variable goes away; the other members are destroyed later,
    // in reverse declaration order.
    running.reset();
    ::unsetenv("TAVLIN_API_URL");
  }

  tavlin_shell::App& app() { return running->app(); }

  // Runs an asynchronous command and waits for its answer.
  template <class Command>
  tavlin_base::Result<Json> call(Command command) {
    // Shared with the callback, so a callback that fires after the 30-second wait has given up
    // still has a live promise to set.
    auto answer = std::make_shared<std::promise<tavlin_base::Result<Json>>>();
    auto future = answer->get_future();
    command(app(), [answer](tavlin_base::Result<Json> result) { answer->set_value(std::move(result)); });
    // A missing answer fails the test with "no answer" instead of hanging it.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return tavlin_base::fail("no answer");
    return future.get();
  }

  // ASSERT inside a void helper returns only from the helper, so a failed store marks the test
  // failed while the caller carries on.
  void store(const std::string& token) { ASSERT_TRUE(token::store_token(app(), token).ok()); }
  std::optional<std::string> stored() { return token::load_token(app()); }

  std::vector<Record> events() {
    std::vector<Record> out;
    for (auto& record : recorder.records()) {
      if (record.kind == "event") out.push_back(record);
    }
    return out;
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    for (auto& record : recorder.records()) {
      if (record.kind == "open_url") out.push_back(record.name);
    }
    return out;
  }

  // Each pair is copied by the structured binding, so lowering the name leaves the request
  // untouched; the set makes the comparison ignore case, order and repeats.
  static std::set<std::string> header_names(const tavlin_test::ReceivedRequest& request) {
    std::set<std::string> names;
    for (auto [name, value] : request.headers) {
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      names.insert(name);
    }
    return names;
  }

  // Declared first, so the temporary home exists before the service and the app are built and is
  // removed only after both are gone.
  TempHome home;
  tavlin_test::StandInService service;
  Recorder recorder;
  std::optional<RunningApp> running;
};

// Every log line written while it lives, at every level.
class LogCapture {
 public:
  // Every line of every level, the HTTP client's too, which the logging facility keeps at warn.
  LogCapture() : level_(tavlin_shell::log::max_level()) {
    tavlin_shell::log::set_max_level(tavlin_shell::log::Level::Trace);
    tavlin_shell::log::set_target_limit("tavlin_shell::http", tavlin_shell::log::Level::Trace);
    sink_ = tavlin_shell::log::add_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Puts the HTTP client's target back at warn rather than at whatever it was before, and the
  // global level back to the saved one.
  ~LogCapture() {
    tavlin_shell::log::remove_sink(sink_);
    tavlin_shell::log::set_target_limit("tavlin_shell::http", tavlin_shell::log::Level::Warn);
    tavlin_shell::log::set_max_level(level_);
  }
  // Lines can arrive from other threads through the sink, so the search holds the same lock as the
  // sink.
  bool mentions(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  tavlin_shell::log::Level level_;
  // Handle returned by add_sink, passed back to remove_sink in the destructor.
  int sink_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tavlin_desktop_lib::testing
