#pragma once
// The command table: the application's own commands, matched by exact name. Each module
// contributes a list of rows; command_rows() joins them.
#include <functional>
#include <string>
#include <vector>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/command.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib {

// Synchronous rows run on the main thread and answer before returning; asynchronous rows read
// their arguments and run their body as a task on the runtime, then answer.
enum class Runs { Sync, Async };

// Reads the row's arguments from the call and runs the body. The failure text is the answer.
using CommandBody = std::function<tavlin_base::Result<tavlin_shell::Json>(tavlin_shell::App&,
                                                                          const tavlin_shell::Invocation&)>;

// An asynchronous body that answers through `done` once its work ends, so waiting on the
// network holds no runtime thread. Runs on the runtime; `done` may be called from any thread.
using Completion = std::function<void(tavlin_base::Result<tavlin_shell::Json>)>;
using DeferredBody = std::function<void(tavlin_shell::App&, const tavlin_shell::Invocation&, Completion done)>;

struct CommandRow {
  std::string name;
  Runs runs;
  CommandBody body;      // empty for rows that answer through `deferred`
  DeferredBody deferred = {};
};

// start_tunnel, stop_tunnel, tunnel_state, open_inspector.
std::vector<CommandRow> tunnel_command_rows();
// auth_status, logout.
std::vector<CommandRow> token_command_rows();
// validate_and_store_api_key, current_account, list_tunnels, list_domains, login.
std::vector<CommandRow> account_command_rows();
// resize_to, announce, init_panel, hide_panel, get_log_path, open_devtools.
std::vector<CommandRow> panel_command_rows();

// Every row of the application.
std::vector<CommandRow> command_rows();

// The shell's command handler over `rows` (main thread). Unknown names are left to the shell.
tavlin_shell::CommandHandler command_handler(std::vector<CommandRow> rows);

}  // namespace tavlin_desktop_lib
