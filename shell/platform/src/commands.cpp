/*
 * Installs the page's facility commands and the access check that guards every call. The Builder
 * gets one access-check closure, which runs access::check against the shared table, and then one
 * handler per namespace. Each handler looks up its facility on the App. It returns false when the
 * facility is missing or the command is unknown, and true once it has answered or arranged an
 * answer through the Responder. Handlers that touch the disk answer from a task started with
 * app.spawn and capture the Responder by value.
 */
#include "tavlin_shell/platform/commands.hpp"

#include <optional>
#include <string>

#include "tavlin_shell/command.hpp"
#include "tavlin_shell/logging.hpp"
#include "tavlin_shell/platform/autostart.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_shell/platform/events.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/process_end.hpp"

namespace tavlin_shell::platform {
namespace {

// Both the window field and the web-view field get the window label; the command name and
// local_origin complete the call.
access::Call access_call(const Invocation& call) {
  // A window holds one web view, labelled like the window.
  return {call.name, call.window, call.window, call.local_origin};
}

// The argument object; a bytes payload carries none.
Json args_of(const Invocation& call) {
  // A body that holds no Json alternative gives a null Json, so later argument lookups find
  // nothing.
  if (const Json* args = std::get_if<Json>(&call.body)) return *args;
  return Json();
}

tavlin_base::Result<std::string> text_arg(const Invocation& call, std::string_view key) {
  // Only a JSON string passes; any other value is rejected with its JSON type name in the message.
  return read_arg<std::string>(call, key, [](const Json& v) -> tavlin_base::Result<std::string> {
    if (!v.is_string()) return tavlin_base::fail("invalid type: " + std::string(v.type_name()) + ", expected a string");
    return v.get<std::string>();
  });
}

tavlin_base::Result<std::optional<std::string>> optional_text_arg(const Invocation& call, std::string_view key) {
  const Json args = args_of(call);
  // An absent key, a null value or a non-object body all mean no value. A present non-null value
  // must be a string: {"with": null} gives an empty optional, while {"with": 5} is rejected by
  // text_arg.
  if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return std::optional<std::string>();
  tavlin_base::Result<std::string> text = text_arg(call, key);
  if (!text) return tavlin_base::fail(text.error());
  return std::optional<std::string>(std::move(text).value());
}

tavlin_base::Result<std::uint64_t> number_arg(const Invocation& call, std::string_view key) {
  return read_arg<std::uint64_t>(call, key, [](const Json& v) -> tavlin_base::Result<std::uint64_t> {
    // Accepts integers only: 3 passes, -1 fails the signed check, and 1.5 fails is_number_integer.
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
      return tavlin_base::fail("invalid type: " + std::string(v.type_name()) + ", expected a non-negative integer");
    }
    return v.get<std::uint64_t>();
  });
}

void answer_void(const Responder& responder, const tavlin_base::Result<void>& result) {
  if (!result) return responder.reject(result.error());
  responder.resolve(nullptr);
}

bool store_command(App& app, std::string_view command, const Invocation& call, const Responder& r) {
  auto* facility = app.find_facility<StoreFacility>();
  if (facility == nullptr) return false;
  // Loads and saves touch the disk: off the main thread.
  app.spawn([facility, command = std::string(command), args = args_of(call), r] {
    tavlin_base::Result<store::Stores*> stores = facility->stores();
    if (!stores) return r.reject(stores.error());
    r.answer((*stores)->invoke(command, args));
  });
  return true;
}

bool log_command(App&, std::string_view command, const Invocation& call, const Responder& r) {
  // Answered at once, on the calling thread.
  if (command != "log") return false;
  r.answer(log::page_log(args_of(call)));
  return true;
}

bool updater_command(App& app, std::string_view command, const Invocation& call, const Responder& r) {
  auto* facility = app.find_facility<UpdaterFacility>();
  if (facility == nullptr) return false;
  // Progress events are dropped unless the command is download_and_install, it names an onEvent
  // callback and a PageChannel exists; in that case each event goes to the calling window under
  // that callback number.
  std::function<void(const Json&)> on_event = [](const Json&) {};
  if (command == "download_and_install") {
    tavlin_base::Result<std::uint64_t> handler = number_arg(call, "onEvent");
    if (!handler) {
      r.reject(handler.error());
      return true;
    }
    if (auto* channel = app.find_facility<PageChannel>()) {
      on_event = [channel, window = call.window, n = *handler](const Json& message) {
        channel->deliver(window, n, message);
      };
    }
  }
  // updater::handle_command decides whether the command is handled, and so whether the call is
  // answered as not found.
  return updater::handle_command(facility->updater(), facility->settings(), facility->current_version(),
                                 command, args_of(call), std::move(on_event),
                                 [r](tavlin_base::Result<Json> done) { r.answer(std::move(done)); });
}

bool process_command(App& app, std::string_view command, const Invocation&, const Responder& r) {
  auto* process = app.find_facility<ProcessControl>();
  if (process == nullptr || command != "restart") return false;
  // The process-end hook runs before the restart. A successful restart replaces the process, so
  // the answer is sent only on failure or when a headless control has recorded the request.
  process_end::run_hook();
  answer_void(r, process->restart());
  return true;
}

bool app_command(App& app, std::string_view command, const Invocation&, const Responder& r) {
  if (command == "version") {
    r.resolve(app.info().version);
  } else if (command == "name") {
    r.resolve(app.info().name);
  } else if (command == "identifier") {
    r.resolve(app.info().identifier);
  } else {
    return false;
  }
  return true;
}

bool autostart_command(App& app, std::string_view command, const Invocation&, const Responder& r) {
  auto* autostart = app.find_facility<Autostart>();
  // Unknown commands are refused before any task is spawned, so they are answered as not found at
  // once.
  if (autostart == nullptr || (command != "enable" && command != "disable" && command != "is_enabled")) return false;
  // The entry is written, flushed, renamed or looked up on the disk: off the main thread.
  app.spawn([autostart, command = std::string(command), r] {
    if (command == "enable") return answer_void(r, autostart->enable());
    if (command == "disable") return answer_void(r, autostart->disable());
    tavlin_base::Result<bool> enabled = autostart->is_enabled();
    if (!enabled) return r.reject(enabled.error());
    r.resolve(*enabled);
  });
  return true;
}

bool notification_command(App& app, std::string_view command, const Invocation& call, const Responder& r) {
  // Desktop notifications need no permission on Linux.
  if (command == "is_permission_granted") {
    // These two commands need no Notifier facility; only notify needs one.
    r.resolve(true);
  } else if (command == "request_permission") {
    r.resolve("granted");
  } else if (command == "notify") {
    auto* notifier = app.find_facility<Notifier>();
    if (notifier == nullptr) return false;
    tavlin_base::Result<Json> options = arg_value(call, "options");
    if (!options) return r.reject(options.error()), true;
    if (!options->is_object()) {
      r.reject(invalid_args("options", call.name, "invalid type: " + std::string(options->type_name()) +
                                                      ", expected an object"));
      return true;
    }
    Notification notification;
    // A missing title or body becomes an empty string.
    notification.title = options->value("title", "");
    notification.body = options->value("body", "");
    answer_void(r, notifier->show(notification));
  } else {
    return false;
  }
  return true;
}

bool event_command(App& app, std::string_view command, const Invocation& call, const Responder& r) {
  auto* listeners = app.find_facility<EventListeners>();
  if (listeners == nullptr) return false;
  // The event argument is read before the command is known, but its error only rejects listen or
  // unlisten; any other command is still answered as not found.
  tavlin_base::Result<std::string> event = text_arg(call, "event");
  if (command == "listen") {
    if (!event) return r.reject(event.error()), true;
    tavlin_base::Result<std::uint64_t> handler = number_arg(call, "handler");
    if (!handler) return r.reject(handler.error()), true;
    r.resolve(listeners->listen(call.window, *event, *handler));
  } else if (command == "unlisten") {
    if (!event) return r.reject(event.error()), true;
    tavlin_base::Result<std::uint64_t> id = number_arg(call, "eventId");
    if (!id) return r.reject(id.error()), true;
    // Unlistening an unknown id still resolves with null.
    listeners->unlisten(*event, *id);
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

void install_facility_commands(Builder& builder, std::shared_ptr<const access::Table> table) {
  // The admitted scopes are dropped here; only success or the check's error decides whether the
  // call goes on.
  builder.access_check([table](const Invocation& call) -> tavlin_base::Result<void> {
    tavlin_base::Result<access::Scopes> admitted = access::check(*table, access_call(call));
    if (!admitted) return tavlin_base::fail(admitted.error());
    return {};
  });
  // The check admitted the call; the opener also needs the scopes it was admitted with.
  builder.plugin("opener", [table](App& app, std::string_view command, const Invocation& call,
                                   const Responder& r) {
    auto* opener = app.find_facility<Opener>();
    if (opener == nullptr || command != "open_url") return false;
    tavlin_base::Result<std::string> url = text_arg(call, "url");
    if (!url) return r.reject(url.error()), true;
    tavlin_base::Result<std::optional<std::string>> with = optional_text_arg(call, "with");
    if (!with) return r.reject(with.error()), true;
    // The arguments are checked before the scopes, so a malformed url or with is rejected with its
    // argument error rather than a permission message.
    tavlin_base::Result<access::Scopes> scopes = access::check(*table, access_call(call));
    if (!scopes) return r.reject(scopes.error()), true;
    std::optional<std::string_view> app_name;
    if (*with) app_name = **with;
    // The scopes must allow the url, and the named application when with is given; a refusal names
    // both.
    if (!access::opener_allows(*scopes, *url, app_name)) {
      std::string text = "Not allowed to open url " + *url;
      if (*with) text += " with " + **with;
      r.reject(text);
      return true;
    }
    answer_void(r, opener->open_url(*url));
    return true;
  });
  builder.plugin("store", store_command)
      .plugin("log", log_command)
      .plugin("updater", updater_command)
      .plugin("process", process_command)
      .plugin("app", app_command)
      .plugin("autostart", autostart_command)
      .plugin("notification", notification_command)
      .plugin("event", event_command);
}

}  // namespace tavlin_shell::platform
