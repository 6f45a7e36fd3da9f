#include "tunnel/tunnel.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "tavlin_base/utf8.hpp"
#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/log.hpp"
#include "token/token.hpp"
#include "tunnel/pacing.hpp"
#include "tunnel/web_page.hpp"

namespace tavlin_desktop_lib::tunnel {

using tavlin_desktop_core::CliEvent;
using tavlin_shell::App;
using tavlin_shell::Json;
using tavlin_base::Result;
using tavlin_base::fail;
using tavlin_shell::kPoisonedLockText;

namespace {

constexpr const char* kReadyEvent = "tavlin://ready";
constexpr const char* kErrorEvent = "tavlin://error";
constexpr const char* kLogEvent = "tavlin://log";
constexpr const char* kStoppedEvent = "tavlin://stopped";

// A failed kill leaves the client to its own end; the step that asked goes on.
void kill_client(tavlin_shell::ChildHandle& child, std::string_view why) {
  if (Result<void> killed = child.kill(); !killed) {
    tavlin_shell::log::warn(kLogTarget, "could not kill the client (" + std::string(why) + "): " + killed.error());
  }
}

// Whether `generation` is still the current start (always, when the state is not managed).
bool is_current(TunnelState* state, std::uint64_t generation) {
  return state == nullptr || state->generation() == generation;
}

// The client's end: reported only while its start is still the current one.
void client_ended(App& app, std::uint64_t generation) {
  TunnelState* state = app.try_state<TunnelState>();
  if (state == nullptr) return;
  {
    auto v = state->value.lock();
    if (v->generation != generation) return;
    v->running = false;
    if (!v.poisoned()) v->ready.reset();
  }
  app.emit(kStoppedEvent, nullptr);
  notify(app, "Tunnel disconnected", "The Tavlin tunnel has stopped.");
}

// Every ready and error line reaches the log at its level, however many there are; the page and
// the notifications may see fewer of them.
void log_client_line(tavlin_shell::log::Level level, std::string_view line) {
  if (tavlin_shell::log::enabled(level, kLogTarget)) {
    tavlin_shell::log::write(level, kLogTarget, "client: " + std::string(line));
  }
}

// A ready or error line: live state, log, then the notification through `notice` and the page
// event through `emit`.
template <class Notice, class Emit>
void apply_event(App& app, const CliEvent& event, std::uint64_t generation, Notice&& notice, Emit&& emit) {
  TunnelState* state = app.try_state<TunnelState>();
  if (!is_current(state, generation)) return;
  if (const auto* ready = std::get_if<CliEvent::Ready>(&event.value)) {
    if (auto* inspector = app.try_state<InspectorUrl>()) {
      auto url = inspector->url.lock();
      if (!url.poisoned() && is_current(state, generation)) *url = ready->inspector;
    }
    if (state != nullptr) {
      auto v = state->value.lock();
      // Checked again under the lock: a stop in the meantime clears `ready` for good.
      if (v->generation != generation) return;
      if (!v.poisoned()) v->ready = ReadyInfo{ready->url, ready->host, ready->target, ready->inspector};
    }
    log_client_line(tavlin_shell::log::Level::Info, "live at " + ready->url);
    notice("Tunnel live", ready->url);
    emit(kReadyEvent, Json(*ready));
  } else if (const auto* error = std::get_if<CliEvent::Error>(&event.value)) {
    log_client_line(tavlin_shell::log::Level::Warn, "error: " + error->message);
    notice("Tunnel error", error->message);
    emit(kErrorEvent, Json(error->message));
  } else {
    emit(kLogEvent, Json(std::get<CliEvent::Other>(event.value).line));
  }
}

// Shows one notification now.
void show_notification(App& app, std::string_view title, std::string_view body) {
  auto* notifier = app.find_facility<tavlin_shell::Notifier>();
  if (notifier == nullptr) return;
  tavlin_shell::Notification notification{std::string(title), std::string(body), std::nullopt};
  if (auto dir = app.resource_dir()) {
    std::string icon = (*dir / "icons" / "128x128.png").string();
    if (tavlin_base::is_valid_utf8(icon)) notification.icon = std::move(icon);
  }
  // Many sessions have no notification server: not worth more than a debug line.
  if (Result<void> shown = notifier->show(notification); !shown) {
    tavlin_shell::log::debug(kLogTarget, "notification \"" + notification.title + "\" not shown: " + shown.error());
  }
}

// One reader task: owns the receiving end and handles one event completely before the next.
std::atomic<std::size_t> g_reader_tasks{0};

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(App& app, tavlin_shell::EventReceiver events, std::uint64_t generation)
      : app_(app), state_(app.try_state<TunnelState>()), events_(std::move(events)), generation_(generation) {
    // Only worth sending while the client is the current one.
    page_ = Coalescer::create(app.runtime().context(), kPageEventInterval,
                              [app = &app, state = state_, generation](Coalescer::Item item) {
                                if (is_current(state, generation)) app->emit(item.kind, item.value);
                              });
    notices_ = Coalescer::create(app.runtime().context(), kNotificationInterval,
                                 [app = &app, state = state_, generation](Coalescer::Item item) {
                                   if (!is_current(state, generation)) return;
                                   std::string body = item.value.get<std::string>();
                                   if (item.merged > 1) body += "\n(" + std::to_string(item.merged - 1) + " more)";
                                   show_notification(*app, item.kind, body);
                                 });
    ++g_reader_tasks;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { --g_reader_tasks; }

  void next() {
    // Events already waiting are taken at once; only an empty channel waits on the runtime.
    while (auto ready = events_.try_recv()) {
      if (!handle(std::move(*ready))) return;
    }
    events_.async_recv(app_.runtime_handle(),
                       [self = shared_from_this()](std::optional<tavlin_shell::CommandEvent> event) {
                         if (self->handle(std::move(event))) self->next();
                       });
  }

 private:
  // False when the task ends.
  bool handle(std::optional<tavlin_shell::CommandEvent> event) {
    if (!event) return false;
    if (auto* line = std::get_if<tavlin_shell::StdoutLine>(&*event)) {
      // Client output is nearly always valid: it keeps its own buffer.
      std::optional<CliEvent> parsed =
          tavlin_base::is_valid_utf8(line->bytes)
              ? tavlin_desktop_core::parse_cli_line(std::move(line->bytes))
              : tavlin_desktop_core::parse_cli_line(tavlin_base::make_valid_utf8(line->bytes));
      if (!parsed) return true;
      // The common case, an other line, hands the line's own buffer on.
      if (auto* other = std::get_if<CliEvent::Other>(&parsed->value)) {
        if (is_current(state_, generation_)) app_.emit(kLogEvent, Json(std::move(other->line)));
      } else {
        apply_event(
            app_, *parsed, generation_,
            [this](const char* title, std::string_view body) { notices_->offer(title, Json(std::string(body))); },
            [this](const char* name, Json payload) { page_->offer(name, std::move(payload)); });
      }
      return true;
    }
    if (auto* line = std::get_if<tavlin_shell::StderrLine>(&*event)) {
      // A stopped or replaced client's late output is not shown.
      if (is_current(state_, generation_)) {
        app_.emit(kLogEvent, tavlin_base::make_valid_utf8(line->bytes));
      }
      return true;
    }
    // An error is the channel's last event, in place of Terminated: the client is gone for us
    // either way, and nothing else would ever report it.
    if (auto* error = std::get_if<tavlin_shell::CommandError>(&*event)) {
      tavlin_shell::log::warn(kLogTarget, "the client's end could not be watched: " + error->text);
    }
    // The last of a burst is shown before the end is.
    notices_->flush();
    page_->flush();
    client_ended(app_, generation_);
    return false;
  }

  App& app_;
  TunnelState* state_;  // managed state lives as long as the App
  tavlin_shell::EventReceiver events_;
  std::uint64_t generation_;
  std::shared_ptr<Coalescer> page_;
  std::shared_ptr<Coalescer> notices_;
};

}  // namespace

Json to_json(const ReadyInfo& info) {
  Json out = Json::object();
  out["url"] = info.url;
  out["host"] = info.host;
  out["target"] = info.target;
  out["inspector"] = info.inspector ? Json(*info.inspector) : Json(nullptr);
  return out;
}

Json to_json(const TunnelStateDto& dto) {
  Json out = Json::object();
  out["running"] = dto.running;
  out["ready"] = dto.ready ? to_json(*dto.ready) : Json(nullptr);
  return out;
}

Result<void> start_tunnel(App& app, TunnelState& state, const tavlin_desktop_core::TunnelConfig& config) {
  Result<void> stopped = stop_tunnel(state);
  if (!stopped) return stopped;

  auto* sidecar = app.find_facility<tavlin_shell::Sidecar>();
  if (sidecar == nullptr) return fail("the sidecar facility is not registered");
  auto command = sidecar->command("tavlin");
  if (!command) return fail(command.error());
  command->args(config.to_cli_args());

  if (auto home = token::home_dir(app)) {
    std::error_code ignored;
    std::filesystem::create_directories(*home, ignored);
    command->env("TAVLIN_HOME", home->string());
  }
  if (auto stored = token::load_token(app)) {
    command->env("TAVLIN_TOKEN", *stored);
    tavlin_shell::log::info(kLogTarget, "start_tunnel: authenticated (account-bound)");
  } else {
    // Anonymous means anonymous: not bound through a token the application itself inherited.
    command->env_remove("TAVLIN_TOKEN");
    tavlin_shell::log::info(kLogTarget, "start_tunnel: anonymous (no stored token)");
  }

  std::uint64_t generation = ++state.value.lock()->generation;
  auto spawned = command->spawn();
  if (!spawned) return fail(spawned.error());

  {
    auto v = state.value.lock();
    if (v.poisoned()) {
      // Nobody could stop a client started now.
      kill_client(spawned->child, "started into a failed state");
      return fail(kPoisonedLockText);
    }
    if (v->generation != generation) {
      // A stop or a newer start came in while spawning: this client must not outlive it, nor
      // take the place of a newer one (overlapping starts: the last one wins).
      kill_client(spawned->child, "started after a newer stop or start");
      return {};
    }
    // An overlapping start may have placed its client after our stop; the one it displaces is
    // killed rather than left running with no handle.
    if (v->child) kill_client(*v->child, "replaced by a newer start");
    v->child = std::move(spawned->child);
    v->running = true;
    v->ready.reset();
  }
  read_cli_output(app, std::move(spawned->events), generation);
  return {};
}

Result<void> stop_tunnel(TunnelState& state) {
  auto v = state.value.lock();
  ++v->generation;
  v->running = false;
  if (!v.poisoned()) v->ready.reset();
  // A stop always ends the client, even when it has to answer a failure.
  if (v->child) {
    kill_client(*v->child, "stopped");
    v->child.reset();
  }
  if (v.poisoned()) return fail(kPoisonedLockText);
  return {};
}

TunnelStateDto tunnel_state(TunnelState& state) {
  TunnelStateDto dto;
  auto v = state.value.lock();
  dto.running = v->running;
  if (!v.poisoned()) dto.ready = v->ready;
  return dto;
}

Result<void> open_inspector(App& app, InspectorUrl& state) {
  std::string url;
  {
    auto stored = state.url.lock();
    if (stored.poisoned()) return fail(kPoisonedLockText);
    url = stored->value_or(kDefaultInspector);
  }
  return open_web_page(app, url);
}

std::size_t reader_tasks() { return g_reader_tasks.load(); }

void read_cli_output(App& app, tavlin_shell::EventReceiver events, std::uint64_t generation) {
  // On the runtime, never on the caller's thread: a start answers at once, however fast and
  // however much its client writes.
  app.spawn([reader = std::make_shared<Reader>(app, std::move(events), generation)] { reader->next(); });
}

void emit_event(App& app, const CliEvent& event, std::uint64_t generation) {
  apply_event(
      app, event, generation, [&app](const char* title, std::string_view body) { notify(app, title, body); },
      [&app](const char* name, const Json& payload) { app.emit(name, payload); });
}

void notify(App& app, std::string_view title, std::string_view body) { show_notification(app, title, body); }

}  // namespace tavlin_desktop_lib::tunnel
