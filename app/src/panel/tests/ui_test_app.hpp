#pragma once
// The application on the headless backend and the headless screen, its main loop on a thread of
// its own, with the log lines it writes captured.
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "startup/application.hpp"
#include "startup/testing/test_app.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/ui/headless.hpp"
#include "tavlin_test/main_thread.hpp"

namespace tavlin_desktop_lib::testing {

// A PNG signature and header chunk of a 44 x 44 image: all that loading the icon reads.
inline void write_png(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const unsigned char bytes[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                 0,    0,   0,   44,  0,    0,    0,    44,   8, 6, 0, 0,  0};
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Every line written through the logging front while it lives; standard output is switched off.
class LogLines {
 public:
  LogLines() {
    tavlin_shell::log::set_stdout_enabled(false);
    tavlin_shell::log::set_max_level(tavlin_shell::log::Level::Trace);
    id_ = tavlin_shell::log::add_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { tavlin_shell::log::remove_sink(id_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines without their date and time: "[target][LEVEL] message".
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.substr(line.find("][", 12) + 1));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int id_ = 0;
};

class UiApp {
 public:
  // `prepare` may change the screen or the resource directory before the App is built.
  explicit UiApp(const std::function<void(UiApp&)>& prepare = {}) {
    write_png(resources_ / "icons" / "tray-icon.png");
    if (prepare) prepare(*this);
    running_.emplace(recorder, resources_, nullptr, screen);
  }

  tavlin_shell::App& app() { return running_->app(); }
  tavlin_shell::headless::HeadlessBackend& backend() { return running_->backend(); }
  fs::path& resources() { return resources_; }

  // Runs `task` on the main thread and waits for it.
  void on_main(const std::function<void()>& task) { tavlin_test::run_on_main_and_wait(app(), task); }

  tavlin_base::Result<Json> invoke(const std::string& name, Json args = Json::object()) {
    std::optional<tavlin_base::Result<Json>> answer;
    on_main([&] {
      tavlin_shell::Invocation call{name, std::move(args), "main", "tavlin://localhost", true};
      app().invoke(call, tavlin_shell::Responder(app(), name, [&](tavlin_base::Result<Json> r) {
        answer.emplace(std::move(r));
      }));
    });
    if (!answer) return tavlin_base::fail("no answer");
    return *answer;
  }

  // The exit code once the loop ended by itself, or nothing after `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout) { return running_->exit_code(timeout); }

  TempHome home;
  LogLines log;
  Recorder recorder;
  std::shared_ptr<tavlin_shell::ui::headless::Screen> screen =
      std::make_shared<tavlin_shell::ui::headless::Screen>();

 private:
  fs::path resources_ = home.root() / "resources";
  std::optional<RunningApp> running_;  // last: its loop ends before the members it uses go
};

}  // namespace tavlin_desktop_lib::testing
