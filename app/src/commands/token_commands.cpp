/*
 * Supplies the two token commands, both asynchronous: auth_status answers whether a stored token
 * loads, and logout clears it, answering null or the clearing error.
 */
#include "commands/commands.hpp"
#include "token/token.hpp"

namespace tavlin_desktop_lib {

std::vector<CommandRow> token_command_rows() {
  using tavlin_shell::App;
  using tavlin_shell::Invocation;
  using tavlin_shell::Json;
  using tavlin_base::Result;
  return {
      {"auth_status", Runs::Async,
       [](App& app, const Invocation&) -> Result<Json> { return Json(token::load_token(app).has_value()); }},
      {"logout", Runs::Async,
       [](App& app, const Invocation&) -> Result<Json> {
         Result<void> cleared = token::clear_token(app);
         if (!cleared) return tavlin_base::fail(cleared.error());
         return Json(nullptr);
       }},
  };
}

}  // namespace tavlin_desktop_lib
