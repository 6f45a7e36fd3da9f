/*
 * Joins the rows of the four command modules into one list and turns that list into the shell's
 * command handler. The handler keeps a shared table keyed by exact name. Synchronous rows answer
 * on the spot; asynchronous rows are spawned as a task, through their deferred body when they have
 * one.
 */
#include "commands/commands.hpp"

#include <map>
#include <memory>

namespace tavlin_desktop_lib {

std::vector<CommandRow> command_rows() {
  std::vector<CommandRow> rows;
  for (auto module : {tunnel_command_rows, token_command_rows, account_command_rows, panel_command_rows}) {
    for (auto& row : module()) rows.push_back(std::move(row));
  }
  return rows;
}

tavlin_shell::CommandHandler command_handler(std::vector<CommandRow> rows) {
  // The table is shared so every copy of the returned handler sees the same one. The transparent
  // std::less<> lets find() look up call.name without first building a key of the map's own type.
  auto table = std::make_shared<std::map<std::string, CommandRow, std::less<>>>();
  for (auto& row : rows) {
    // The name is copied before the row is moved into the table. With a duplicate name, emplace
    // keeps the first row and ignores the later one.
    std::string name = row.name;
    table->emplace(std::move(name), std::move(row));
  }
  return [table](tavlin_shell::App& app, const tavlin_shell::Invocation& call,
                 const tavlin_shell::Responder& responder) {
    auto found = table->find(call.name);
    // Answering false leaves the call to the shell's own commands.
    if (found == table->end()) return false;
    const CommandRow& row = found->second;
    if (row.runs == Runs::Sync) {
      responder.answer(row.body(app, call));
    } else if (row.deferred) {
      // The task outlives this call, so it copies call and responder. It holds app only by
      // reference.
      app.spawn([&app, deferred = row.deferred, call, responder] {
        deferred(app, call, [responder](tavlin_base::Result<tavlin_shell::Json> result) { responder.answer(std::move(result)); });
      });
    } else {
      app.spawn([&app, body = row.body, call, responder] { responder.answer(body(app, call)); });
    }
    return true;
  };
}

}  // namespace tavlin_desktop_lib
