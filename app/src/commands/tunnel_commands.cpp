/*
 * Supplies the tunnel commands. start_tunnel runs asynchronously: it reads its config from the
 * call body and starts the client inside a guard that turns exceptions into failure answers.
 * stop_tunnel, tunnel_state and open_inspector run synchronously against the app's managed
 * TunnelState and InspectorUrl.
 */
#include <exception>

#include "commands/commands.hpp"
#include "tavlin_desktop_core/tunnel_config.hpp"
#include "tunnel/tunnel.hpp"

namespace tavlin_desktop_lib {
namespace {

using tavlin_shell::App;
using tavlin_shell::Invocation;
using tavlin_shell::Json;
using tavlin_base::Result;

// Maps a void result onto the command answer: null on success, otherwise the failure text
// unchanged.
Result<Json> nothing_or(const Result<void>& done) {
  if (!done) return tavlin_base::fail(done.error());
  return Json(nullptr);
}

// A failure nobody planned for (no memory, no thread) answers the call; it must not end the
// process with the tunnel in an unknown state.
template <class Body>
Result<Json> guarded(const Body& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return tavlin_base::fail(e.what());
  }
}

}  // namespace

std::vector<CommandRow> tunnel_command_rows() {
  return {
      {"start_tunnel", Runs::Async,
       [](App& app, const Invocation& call) -> Result<Json> {
         return guarded([&]() -> Result<Json> {
           // A byte body is read through the BytesPayload form; any other body is taken as the
           // JSON alternative of the variant.
           auto config = std::holds_alternative<tavlin_shell::Bytes>(call.body)
                             ? tavlin_desktop_core::read_config_arg(call.name, "config",
                                                                    tavlin_desktop_core::BytesPayload{})
                             : tavlin_desktop_core::read_config_arg(call.name, "config",
                                                                    std::get<Json>(call.body));
           if (!config) return tavlin_base::fail(config.error());
           // Both the tunnel state and the app are passed, so the started client is recorded in
           // the shared TunnelState that stop_tunnel and the process-end hook read.
           return nothing_or(tunnel::start_tunnel(app, app.state<tunnel::TunnelState>(), *config));
         });
       }},
      {"stop_tunnel", Runs::Sync,
       [](App& app, const Invocation&) -> Result<Json> {
         return nothing_or(tunnel::stop_tunnel(app.state<tunnel::TunnelState>()));
       }},
      {"tunnel_state", Runs::Sync,
       [](App& app, const Invocation&) -> Result<Json> {
         return tunnel::to_json(tunnel::tunnel_state(app.state<tunnel::TunnelState>()));
       }},
      {"open_inspector", Runs::Sync,
       [](App& app, const Invocation&) -> Result<Json> {
         return nothing_or(tunnel::open_inspector(app, app.state<tunnel::InspectorUrl>()));
       }},
  };
}

}  // namespace tavlin_desktop_lib
