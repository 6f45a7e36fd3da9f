// tavlin_harness: drives the real command table on the headless backend from JSON lines.
//
// Input (stdin), one JSON object per line:
//   {"invoke": NAME, "args": VALUE}   call a command (args default to {}), wait for its answer
//   {"invoke": NAME, "bytes": TEXT}   the same call with a raw bytes payload
//   {"sleep_ms": N}
//   {"wait_event": NAME, "timeout_ms": N}   wait for an event of that name not yet waited for
//   {"screen": {"monitors": [{"name": N, "frame": [x,y,w,h], "visible_frame": [x,y,w,h],
//               "scale": S}, ...], "tray_rect": [x,y,w,h]}}   the layout (physical pixels; the
//               first monitor is the primary); either key may be left out
//   {"tray_click": {"button": "left"|"right"|"middle", "state": "up"|"down", "rect": [x,y,w,h]}}
//               a click on the tray icon; the rectangle defaults to the tray rect
//   {"menu": ID}          choose a tray menu item
//   {"window": LABEL}     print the window as the screen shows it
//   {"clipboard": null}   print the clipboard's text
//   {"tray": null}        print the tray menu's checked items
// Output (stdout), one JSON object per line, in the order things happen:
//   {"answer": VALUE} | {"error": TEXT} | {"timeout": NAME} | {"event": NAME, "payload": VALUE} |
//   {"notification": {"title": T, "body": B, "icon": PATH|null}} | {"open_url": URL} | {"log": LINE} |
//   {"window": {"label": L, "visible": B, "frame_top_left": [x,y]|null, "size": [w,h],
//   "messages": [...]}} | {"clipboard": TEXT|null} | {"tray": {"checked": [ID, ...]}} |
//   {"page_message": {"window": W, "handler": N, "message": VALUE}} | {"restart": true} | {"exit": CODE}
// {"exit": CODE} is the last line when the application ends itself (the tray's "Quit Tavlin");
// the harness then ends with that status.
// Calls come from window "main" with the local origin. HOME and XDG_* come from the environment.
// Both modes compose the application as the executable does (context, every facility, the
// facility commands behind the access check) on the recording screen with the tray built.
// --run also runs the executable's setup hook and its log lines; the default mode builds only the
// tray and keeps the log level it had whatever level is stored.
// At the end of input a client still running is stopped, so a test run leaves no process behind.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "startup/run.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/ui/headless.hpp"
#include "tavlin_test/main_thread.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel.hpp"

namespace {

using tavlin_shell::Json;
namespace ui = tavlin_shell::ui;
namespace screen = tavlin_shell::ui::headless;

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

// What the input thread and the main thread share.
struct Session {
  EventBook book;
  std::shared_ptr<screen::Screen> shown = std::make_shared<screen::Screen>();
  std::optional<ui::Rect> tray_rect;  // input thread: the last layout's
  bool ended_by_input = false;        // main thread
  std::thread input;
};

// [x, y, w, h] in physical pixels.
std::optional<ui::PhysicalRect> physical_rect(const Json& value) {
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  for (const Json& n : value) {
    if (!n.is_number()) return std::nullopt;
  }
  return ui::PhysicalRect{{value[0].get<std::int32_t>(), value[1].get<std::int32_t>()},
                          {value[2].get<std::uint32_t>(), value[3].get<std::uint32_t>()}};
}

ui::Rect tray_rect_of(const ui::PhysicalRect& rect) { return {rect.position, rect.size}; }

bool set_layout(Session& session, const Json& layout) {
  if (!layout.is_object()) return false;
  if (layout.contains("monitors")) {
    if (!layout["monitors"].is_array()) return false;
    std::vector<ui::Monitor> monitors;
    for (const Json& m : layout["monitors"]) {
      std::optional<ui::PhysicalRect> frame = physical_rect(m.value("frame", Json()));
      std::optional<ui::PhysicalRect> visible = physical_rect(m.value("visible_frame", m.value("frame", Json())));
      if (!frame || !visible) return false;
      monitors.push_back({m.value("name", std::string()), *frame, *visible, m.value("scale", 1.0)});
    }
    std::optional<std::size_t> primary;
    if (!monitors.empty()) primary = 0;
    session.shown->set_monitors(std::move(monitors), primary);
  }
  if (layout.contains("tray_rect")) {
    std::optional<ui::PhysicalRect> rect = physical_rect(layout["tray_rect"]);
    if (!rect) return false;
    session.tray_rect = tray_rect_of(*rect);
    session.shown->set_tray_rect(session.tray_rect);
  }
  return true;
}

std::optional<ui::TrayIconEvent> click_of(const Session& session, const Json& click) {
  if (!click.is_object()) return std::nullopt;
  ui::TrayIconEvent event;
  const std::string button = click.value("button", std::string("left"));
  if (button == "left") {
    event.button = ui::MouseButton::Left;
  } else if (button == "right") {
    event.button = ui::MouseButton::Right;
  } else if (button == "middle") {
    event.button = ui::MouseButton::Middle;
  } else {
    return std::nullopt;
  }
  const std::string state = click.value("state", std::string("up"));
  if (state != "up" && state != "down") return std::nullopt;
  event.button_state = state == "up" ? ui::ButtonState::Up : ui::ButtonState::Down;
  if (click.contains("rect")) {
    std::optional<ui::PhysicalRect> rect = physical_rect(click["rect"]);
    if (!rect) return std::nullopt;
    event.rect = tray_rect_of(*rect);
  } else if (session.tray_rect) {
    event.rect = *session.tray_rect;
  }
  if (const auto* at = std::get_if<ui::PhysicalPosition>(&event.rect.position)) event.pointer = *at;
  return event;
}

Json window_json(const std::string& label, const screen::WindowState& state) {
  Json top_left = state.frame_top_left ? Json::array({state.frame_top_left->x, state.frame_top_left->y}) : Json(nullptr);
  return {{"label", label},
          {"visible", state.visible},
          {"frame_top_left", top_left},
          {"size", Json::array({state.size.width, state.size.height})},
          {"messages", state.messages}};
}

void add_checked(const std::vector<ui::MenuEntry>& entries, Json& ids) {
  for (const ui::MenuEntry& entry : entries) {
    if (entry.kind == ui::MenuEntry::Kind::Check && entry.checked) ids.push_back(entry.id);
    add_checked(entry.children, ids);
  }
}

// Main thread: a client still running is stopped, so a test run leaves no process behind.
void stop_client(tavlin_shell::App& app) {
  if (auto* state = app.try_state<tavlin_desktop_lib::tunnel::TunnelState>()) {
    (void)tavlin_desktop_lib::tunnel::stop_tunnel(*state);
  }
}

// The loop is ended from a task of a later batch than the one this posts: when the application
// has called exit() already, its loop stops before that task runs, and the main thread sees that
// the input did not end it.
void end_of_input(tavlin_shell::App& app, Session& session) {
  app.post_main([&app, &session] {
    app.post_main([&app, &session] {
      session.ended_by_input = true;
      stop_client(app);
      app.exit(0);
    });
  });
}

void drive(tavlin_shell::App& app, Session& session) {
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
        // Moved, not copied: the application itself refuses arguments nested too deeply.
        call.body = std::move(line["args"]);
      }
      auto done = std::make_shared<std::promise<void>>();
      auto answered = done->get_future();
      app.post_main([&app, call = std::move(call), done] {
        app.invoke(call, tavlin_shell::Responder(app, call.name, [done](tavlin_base::Result<Json> result) {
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
      if (!session.book.take(name, std::chrono::milliseconds(timeout))) print(Json{{"timeout", name}});
    } else if (line.contains("screen")) {
      if (!set_layout(session, line["screen"])) std::cerr << "tavlin_harness: bad layout: " << text << '\n';
    } else if (line.contains("tray_click")) {
      std::optional<ui::TrayIconEvent> click = click_of(session, line["tray_click"]);
      if (!click) {
        std::cerr << "tavlin_harness: bad click: " << text << '\n';
        continue;
      }
      bool clicked = false;
      tavlin_test::run_on_main_and_wait(app, [&] { clicked = session.shown->click_tray(tavlin_desktop_lib::tray::kIconId, *click); });
      if (!clicked) print(Json{{"error", "no tray icon"}});
    } else if (line.contains("menu") && line["menu"].is_string()) {
      bool chosen = false;
      tavlin_test::run_on_main_and_wait(app, [&] {
        chosen = session.shown->choose_menu_item(tavlin_desktop_lib::tray::kIconId, line["menu"].get<std::string>());
      });
      if (!chosen) print(Json{{"error", "no tray icon"}});
    } else if (line.contains("window") && line["window"].is_string()) {
      // The screen is read on the main thread, after the setup hook (which builds the tray) and
      // after every task posted before this line.
      std::string label = line["window"].get<std::string>();
      std::optional<screen::WindowState> state;
      tavlin_test::run_on_main_and_wait(app, [&] { state = session.shown->window(label); });
      print(state ? Json{{"window", window_json(label, *state)}} : Json{{"error", "window not found: " + label}});
    } else if (line.contains("tray")) {
      std::optional<screen::TrayIconState> icon;
      tavlin_test::run_on_main_and_wait(app, [&] { icon = session.shown->tray_icon(tavlin_desktop_lib::tray::kIconId); });
      if (!icon) {
        print(Json{{"error", "no tray icon"}});
        continue;
      }
      Json checked = Json::array();
      add_checked(icon->menu.entries, checked);
      print(Json{{"tray", {{"checked", checked}}}});
    } else if (line.contains("clipboard")) {
      std::optional<std::string> copied;
      tavlin_test::run_on_main_and_wait(app, [&] { copied = session.shown->clipboard_text(); });
      print(Json{{"clipboard", copied ? Json(*copied) : Json(nullptr)}});
    } else {
      std::cerr << "tavlin_harness: unknown instruction: " << text << '\n';
    }
  }
  end_of_input(app, session);
}

// Starts the input driver once the loop is ready.
class DrivenBackend : public tavlin_shell::headless::HeadlessBackend {
 public:
  DrivenBackend(tavlin_shell::headless::Observers observers, Session& session)
      : HeadlessBackend(std::move(observers), session.shown), session_(session) {}
  tavlin_base::Result<void> ready(tavlin_shell::App& app) override {
    session_.input = std::thread([&app, this] { drive(app, session_); });
    return {};
  }

 private:
  Session& session_;
};

// Main thread, once the loop has ended. When the input did not end it, the input thread may
// still be waiting on the application: the process ends here without taking it down.
int finish(tavlin_shell::App& app, Session& session, const tavlin_base::Result<int>& ran, int failure_status,
           const std::string& prefix) {
  int status = ran ? *ran : failure_status;
  if (!ran) std::cerr << prefix << ran.error() << std::endl;
  if (!session.ended_by_input) {
    if (ran) {
      stop_client(app);
      print(Json{{"exit", status}});
    }
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  session.input.join();
  return status;
}

// How the harness starts: a local update server for tests in place of the configured endpoint
// and public key; the directory of the client and icons.
struct Options {
  bool run_mode = false;
  std::string update_endpoint;
  std::string update_pubkey;
  std::filesystem::path resource_dir;
};

// The default mode's setup: the tray, keeping the log level it had (the tray applies the stored
// one). Without a tray the commands still run.
tavlin_shell::SetupHook tray_only() {
  return [](tavlin_shell::App& app) -> tavlin_base::Result<void> {
    tavlin_shell::log::Level level = tavlin_shell::log::max_level();
    if (auto made = tavlin_desktop_lib::tray::create(app); !made) std::cerr << "tavlin_harness: " << made.error() << '\n';
    tavlin_shell::log::set_max_level(level);
    return {};
  };
}

int run(tavlin_shell::headless::Observers observers, Session& session, const Options& options) {
  auto context = tavlin_desktop_lib::build_context_on_own_thread([&options] {
    auto context = tavlin_desktop_lib::build_context(tavlin_shell::assets::EmbeddedAssets({}));
    if (context && !options.update_endpoint.empty()) {
      context->config.plugins["updater"]["endpoints"] = Json::array({options.update_endpoint});
      context->config.plugins["updater"]["pubkey"] = options.update_pubkey;
    }
    return context;
  });
  if (!context) {
    std::cerr << context.error() << std::endl;
    return tavlin_desktop_lib::kFailureStatus;
  }
  auto backend = std::make_unique<DrivenBackend>(std::move(observers), session);
  tavlin_shell::SetupHook setup = options.run_mode ? tavlin_desktop_lib::setup_hook(*context) : tray_only();
  tavlin_shell::Builder builder = tavlin_desktop_lib::compose(*backend, *context, std::move(setup));
  if (!options.resource_dir.empty()) builder.resource_dir(options.resource_dir);
  auto app = builder.build(std::move(backend));
  if (!app) {
    std::cerr << "error while running the Tavlin desktop app: " << app.error() << std::endl;
    return tavlin_desktop_lib::kFailureStatus;
  }
  return finish(**app, session, (*app)->run(), tavlin_desktop_lib::kFailureStatus, "");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--resource-dir") == 0 && i + 1 < argc) {
      options.resource_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--run") == 0) {
      options.run_mode = true;
    } else if (std::strcmp(argv[i], "--update-endpoint") == 0 && i + 1 < argc) {
      options.update_endpoint = argv[++i];
    } else if (std::strcmp(argv[i], "--update-pubkey") == 0 && i + 1 < argc) {
      options.update_pubkey = argv[++i];
    } else {
      std::cerr << "usage: tavlin_harness [--resource-dir DIR | --run [--update-endpoint URL --update-pubkey KEY]]\n";
      return 2;
    }
  }

  tavlin_shell::log::set_stdout_enabled(false);
  tavlin_shell::log::add_sink([](std::string_view line) { print(Json{{"log", line}}); });

  Session session;
  tavlin_shell::headless::Observers observers;
  observers.event = [&session](const std::string& event, const Json& payload) {
    print(Json{{"event", event}, {"payload", payload}});
    session.book.add(event);
  };
  observers.notification = [](const tavlin_shell::Notification& n) {
    print(Json{{"notification", {{"title", n.title}, {"body", n.body}, {"icon", n.icon ? Json(*n.icon) : Json(nullptr)}}}});
  };
  observers.open_url = [](const std::string& url) { print(Json{{"open_url", url}}); };
  observers.page_message = [](const std::string& window, std::uint64_t handler, const Json& message) {
    print(Json{{"page_message", {{"window", window}, {"handler", handler}, {"message", message}}}});
  };
  observers.restart = [] { print(Json{{"restart", true}}); };
  return run(std::move(observers), session, options);
}
