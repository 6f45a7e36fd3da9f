/*
 * Builds the table rows for the account commands. Each row runs asynchronously and hands its
 * tunnel function the Completion, which that function must answer.
 */
#include <string>

#include "commands/commands.hpp"
#include "tavlin_desktop_core/text.hpp"
#include "tunnel/account.hpp"
#include "tunnel/device_login.hpp"

namespace tavlin_desktop_lib {
namespace {

using tavlin_shell::App;
using tavlin_shell::Invocation;
using tavlin_shell::Json;
using tavlin_base::Result;

// A non-string argument is refused with a message that describes the value actually given.
Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) {
    return tavlin_base::fail("invalid type: " + tavlin_desktop_core::describe_value(value) + ", expected a string");
  }
  return value.get<std::string>();
}

// A row whose body takes no JSON argument.
CommandRow plain(std::string name, void (*body)(App&, tunnel::Done<Json>)) {
  // The invocation is ignored, and only the app and the completion reach the body.
  return {std::move(name), Runs::Async, {}, [body](App& app, const Invocation&, Completion done) { body(app, std::move(done)); }};
}

}  // namespace

std::vector<CommandRow> account_command_rows() {
  std::vector<CommandRow> rows;
  rows.push_back({"validate_and_store_api_key", Runs::Async, {}, [](App& app, const Invocation& call, Completion done) {
                    // A missing or non-string token ends the command with that error, and the key
                    // is never validated.
                    Result<std::string> token = tavlin_shell::read_arg<std::string>(call, "token", read_string);
                    if (!token) return done(tavlin_base::fail(token.error()));
                    tunnel::validate_and_store_api_key(app, *token, std::move(done));
                  }});
  rows.push_back(plain("current_account", tunnel::current_account));
  rows.push_back(plain("list_tunnels", tunnel::list_tunnels));
  rows.push_back(plain("list_domains", tunnel::list_domains));
  // A captureless lambda converts to the plain function pointer that plain takes.
  rows.push_back(plain("login", [](App& app, tunnel::Done<Json> done) { tunnel::login(app, std::move(done)); }));
  return rows;
}

}  // namespace tavlin_desktop_lib
