/*
 * Turns the page's updater commands into Updater calls, checking the arguments first and
 * converting each result to Json before it reaches `done`. An argument error answers `done` at
 * once but still returns true, because the command was known.
 */
#include "tavlin_shell/updater.hpp"

namespace tavlin_shell::updater {

bool handle_command(Updater& updater, const Settings& settings, const std::string& current_version,
                    std::string_view command, const Json& args, std::function<void(const Json&)> on_event,
                    std::function<void(tavlin_base::Result<Json>)> done) {
  if (command == "check") {
    updater.check(settings, current_version, [done = std::move(done)](tavlin_base::Result<std::optional<Update>> found) {
      if (!found) return done(tavlin_base::fail(found.error()));
      // No newer release answers null, and a found Update answers its JSON record.
      done(*found ? to_json(**found) : Json(nullptr));
    });
    return true;
  }
  if (command == "download_and_install") {
    const std::string name = "plugin:updater|download_and_install";
    auto invalid = [&](std::string reason) {
      done(tavlin_base::fail("invalid args `rid` for command `" + name + "`: " + std::move(reason)));
    };
    // Any non-object, such as an array or null, gets the missing-key answer, and a value like 1.5
    // fails the integer check.
    auto rid = args.is_object() ? args.find("rid") : args.end();
    if (!args.is_object() || rid == args.end()) {
      invalid("command " + name + " missing required key rid");
      return true;
    }
    if (!rid->is_number_integer()) {
      invalid("invalid type: " + std::string(rid->type_name()) + ", expected an integer");
      return true;
    }
    updater.download_and_install(
        rid->get<std::int64_t>(), [on_event = std::move(on_event)](const DownloadEvent& e) { on_event(to_json(e)); },
        [done = std::move(done)](tavlin_base::Result<void> installed) {
          if (!installed) return done(tavlin_base::fail(installed.error()));
          done(Json(nullptr));
        });
    return true;
  }
  return false;
}

}  // namespace tavlin_shell::updater
