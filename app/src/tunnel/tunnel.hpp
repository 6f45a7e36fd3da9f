#pragma once
// The tunnel supervisor: runs the command-line client `tavlin` as a child process and turns its
// output into the live state, page events and desktop notifications.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_desktop_core/cli_event.hpp"
#include "tavlin_desktop_core/tunnel_config.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_shell/poison_lock.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/sidecar.hpp"

namespace tavlin_desktop_lib::tunnel {

inline constexpr const char* kLogTarget = "tavlin_desktop_lib::tunnel";
inline constexpr const char* kDefaultInspector = "http://127.0.0.1:4040";

// The live tunnel. JSON: {"url","host","target","inspector"} (inspector null when absent).
struct ReadyInfo {
  std::string url;
  std::string host;
  std::string target;
  std::optional<std::string> inspector;
  bool operator==(const ReadyInfo&) const = default;
};
tavlin_shell::Json to_json(const ReadyInfo& info);

// The answer of tunnel_state. JSON: {"running": bool, "ready": ReadyInfo|null}.
struct TunnelStateDto {
  bool running = false;
  std::optional<ReadyInfo> ready;
};
tavlin_shell::Json to_json(const TunnelStateDto& dto);

// Process-wide tunnel state (managed state): one lock owns all of it, so every step sees and
// leaves a whole state. Held only for swaps, copies and the kill; never across a wait.
struct TunnelState {
  struct Value {
    std::optional<tavlin_shell::ChildHandle> child;  // the client started last and not yet stopped
    std::optional<ReadyInfo> ready;                  // the live tunnel
    std::uint64_t generation = 0;                    // advanced by every start and every stop
    bool running = false;                            // started, neither stopped nor ended
  };
  tavlin_shell::PoisonLock<Value> value;

  bool running() { return value.lock()->running; }
  std::uint64_t generation() { return value.lock()->generation; }
  std::optional<pid_t> client_pid() {
    auto v = value.lock();
    return v->child ? std::optional<pid_t>(v->child->pid()) : std::nullopt;
  }
};

// The request-inspector URL of the latest ready line (managed state).
struct InspectorUrl {
  tavlin_shell::PoisonLock<std::optional<std::string>> url;
};

// Runtime worker: stops any client, then spawns a new one with TAVLIN_HOME / TAVLIN_TOKEN and
// starts its reader task. Answers once the client is spawned.
tavlin_base::Result<void> start_tunnel(tavlin_shell::App& app, TunnelState& state,
                                        const tavlin_desktop_core::TunnelConfig& config);
// Caller's thread: kills the client without waiting; no event, no notification.
tavlin_base::Result<void> stop_tunnel(TunnelState& state);
// Main thread.
TunnelStateDto tunnel_state(TunnelState& state);
// Main thread: opens the last inspector URL, or http://127.0.0.1:4040.
tavlin_base::Result<void> open_inspector(tavlin_shell::App& app, InspectorUrl& state);

// Starts the reader task of one start and returns without handling an event itself: the task
// handles the client's events one at a time on the runtime until the client's end (Terminated,
// or the error that comes in its place when its end cannot be watched) or the channel closes. It owns `events`. Output of a client that was stopped or replaced is dropped; only the
// current client's end is reported.
void read_cli_output(tavlin_shell::App& app, tavlin_shell::EventReceiver events,
                     std::uint64_t generation);
// Of one client's ready and error lines, a page event of one kind goes out at most once per this
// (the latest wins), and a notification of one title at most once per the second (the latest
// wins, and says how many it stands for).
inline constexpr std::chrono::milliseconds kPageEventInterval{250};
inline constexpr std::chrono::seconds kNotificationInterval{5};

// Reader tasks that have not ended yet, in this process: a stopped client's task ends silently at
// the client's end, so this reaching zero says that nothing more will come from it.
std::size_t reader_tasks();
// Applies one parsed output line of the client started as `generation`: live state, log line,
// notification and page event, at once (the reader task paces its notifications and page events). A line of a
// client that was stopped or replaced in the meantime is dropped, so a stopped tunnel never comes
// back as live.
void emit_event(tavlin_shell::App& app, const tavlin_desktop_core::CliEvent& event,
                std::uint64_t generation);
// Shows a notification with the notification icon; failures are dropped.
void notify(tavlin_shell::App& app, std::string_view title, std::string_view body);

}  // namespace tavlin_desktop_lib::tunnel
