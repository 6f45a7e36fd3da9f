// tavlin_harness: drives the real command table on the headless backend from JSON lines.
//
// Input (stdin), one JSON object per line:
//   {"invoke": NAME, "args": VALUE}   call a command (args default to {}), wait for its answer
//   {"invoke": NAME, "bytes": TEXT}   the same call with a raw bytes payload
//   {"sleep_ms": N}
//   {"wait_event": NAME, "timeout_ms": N}   wait for an event of that name not yet waited for
// Output (stdout), one JSON object per line, in the order things happen:
//   {"answer": VALUE} | {"error": TEXT} | {"timeout": NAME} | {"event": NAME, "payload": VALUE} |
//   {"notification": {"title": T, "body": B, "icon": PATH|null}} | {"open_url": URL} | {"log": LINE}
// Calls come from window "main" with the local origin. HOME and XDG_* come from the environment.
// --run starts the application as the executable does (context, every facility, the facility
// commands behind the access check, the setup hook and its log lines); it also prints
//   {"page_message": {"window": W, "handler": N, "message": VALUE}} | {"restart": true}
// At the end of input a client still running is stopped, so a test run leaves no process behind.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/application.hpp"
#include "lib/run.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/headless.hpp"
#include "tavlin_shell/ui/headless.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using tavlin_shell::Json;

std::mutex g_print_mutex;

void print(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(g_print_mutex);
  std::cout << text << '\n' << std::flush;
}

// Events not yet consumed by a wait_event, by name.
class EventBook {
 public:
  void add(const std::string& name) {
    {
      std::lock_guard lock(mutex_);
      ++pending_[name];
    }
    changed_.notify_all();
  }
  bool take(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return pending_[name] > 0; })) return false;
    --pending_[name];
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, long> pending_;
};

void drive(tavlin_shell::App& app, EventBook& book) {
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
      std::cerr << "tavlin_harness: not a JSON object: " << text << '\n';
      continue;
    }
    if (line.contains("invoke") && line["invoke"].is_string()) {
      tavlin_shell::Invocation call{line["invoke"].get<std::string>(), Json::object(), "main",
                                    "tavlin://localhost", true};
      if (line.contains("bytes") && line["bytes"].is_string()) {
        std::string bytes = line["bytes"].get<std::string>();
        call.body = tavlin_shell::Bytes(bytes.begin(), bytes.end());
      } else if (line.contains("args")) {
        call.body = line["args"];
      }
      auto done = std::make_shared<std::promise<void>>();
      auto answered = done->get_future();
      app.post_main([&app, call, done] {
        app.invoke(call, tavlin_shell::Responder(app, call.name, [done](tavlin_shell::Result<Json> result) {
          print(result ? Json{{"answer", *result}} : Json{{"error", result.error()}});
          done->set_value();
        }));
      });
      answered.wait();
    } else if (line.contains("sleep_ms") && line["sleep_ms"].is_number()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(line["sleep_ms"].get<long>()));
    } else if (line.contains("wait_event") && line["wait_event"].is_string()) {
      std::string name = line["wait_event"].get<std::string>();
      long timeout = line.value("timeout_ms", 5000L);
      if (!book.take(name, std::chrono::milliseconds(timeout))) print(Json{{"timeout", name}});
    } else {
      std::cerr << "tavlin_harness: unknown instruction: " << text << '\n';
    }
  }
  app.run_on_main_and_wait([&app] {
    if (auto* state = app.try_state<tavlin_desktop_lib::tunnel::TunnelState>()) {
      (void)tavlin_desktop_lib::tunnel::stop_tunnel(*state);
    }
  });
}

// Starts the input driver once the loop is ready.
class DrivenBackend : public tavlin_shell::headless::HeadlessBackend {
 public:
  DrivenBackend(tavlin_shell::headless::Observers observers, EventBook& book, std::thread& input)
      : HeadlessBackend(std::move(observers)), book_(book), input_(input) {}
  tavlin_shell::Result<void> ready(tavlin_shell::App& app) override {
    if (auto added = tavlin_shell::ui::headless::add_ui(app, std::make_shared<tavlin_shell::ui::headless::Screen>()); !added) {
      return added;
    }
    input_ = std::thread([&app, this] {
      drive(app, book_);
      app.exit(0);
    });
    return {};
  }

 private:
  EventBook& book_;
  std::thread& input_;
};

int run_started(tavlin_shell::headless::Observers observers, EventBook& book) {
  std::thread input;
  int status = tavlin_desktop_lib::start(
      [] { return tavlin_desktop_lib::build_context(tavlin_shell::assets::EmbeddedAssets({})); },
      [&](const tavlin_desktop_lib::AppContext&) {
        tavlin_shell::platform::HeadlessObservers shown{
            {},
            [](const std::string& window, std::uint64_t handler, const Json& message) {
              print(Json{{"page_message", {{"window", window}, {"handler", handler}, {"message", message}}}});
            },
            [] { print(Json{{"restart", true}}); }};
        return tavlin_desktop_lib::Shell{
            std::make_unique<DrivenBackend>(std::move(observers), book, input),
            std::make_unique<tavlin_shell::platform::HeadlessPlatform>(std::move(shown), std::vector<std::string>{"main"})};
      });
  if (input.joinable()) input.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path resource_dir;
  bool run_mode = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resource-dir") == 0 && i + 1 < argc) {
      resource_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--run") == 0) {
      run_mode = true;
    } else {
      std::cerr << "usage: tavlin_harness [--resource-dir DIR | --run]\n";
      return 2;
    }
  }

  tavlin_shell::log::set_stdout_enabled(false);
  tavlin_shell::log::add_sink([](std::string_view line) { print(Json{{"log", line}}); });

  EventBook book;
  tavlin_shell::headless::Observers observers{
      [&book](const std::string& event, const Json& payload) {
        print(Json{{"event", event}, {"payload", payload}});
        book.add(event);
      },
      [](const tavlin_shell::Notification& n) {
        print(Json{{"notification",
                    {{"title", n.title}, {"body", n.body}, {"icon", n.icon ? Json(*n.icon) : Json(nullptr)}}}});
      },
      [](const std::string& url) { print(Json{{"open_url", url}}); },
  };
  if (run_mode) return run_started(std::move(observers), book);
  auto backend = std::make_unique<tavlin_shell::headless::HeadlessBackend>(std::move(observers));
  auto builder = tavlin_desktop_lib::application_builder(*backend);
  tavlin_shell::ui::headless::register_ui(builder, std::make_shared<tavlin_shell::ui::headless::Screen>());
  if (!resource_dir.empty()) builder.resource_dir(resource_dir);
  auto app = builder.build(std::move(backend));
  if (!app) {
    std::cerr << "tavlin_harness: " << app.error() << '\n';
    return 1;
  }

  std::thread input([&] {
    drive(**app, book);
    (*app)->exit(0);
  });
  auto ran = (*app)->run();
  input.join();
  if (!ran) {
    std::cerr << "tavlin_harness: " << ran.error() << '\n';
    return 1;
  }
  return *ran;
}
