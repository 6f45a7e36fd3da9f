#pragma once
// One instance of the application per user session, on GApplication's well-known name on the
// D-Bus session bus: a later launch asks the running instance to activate (it shows itself) and
// ends. Without a session bus every launch runs on its own, as if it were the only one. A running
// instance that does not answer within a few seconds (stopped, or its loop hung) is neither
// handed over to nor joined by a second one: the later launch learns so and should end.
//
// Threads: claim and on_activate on the main thread; claim before its GLib main loop runs. The
// activation handler runs on that loop (the default main context).
#include <functional>
#include <string>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::instance {

enum class Role {
  Primary,     // this process holds the name until it ends; later launches activate it
  HandedOver,  // another process holds it and has been asked to activate: this launch should end
  Alone,       // no session bus, or the name could not be claimed: runs on its own
  Unresponsive,  // another process holds the name but does not answer: this launch should end
};

struct Claim {
  Role role = Role::Alone;
  std::string problem;  // why Alone or Unresponsive
};

// How long a later launch waits for the running instance to answer.
inline constexpr int kAnswerWaitMs = 3000;

// Claims `app_id` (a D-Bus name such as "dev.tavlin.desktop") for this process. Once per process.
// HandedOver returns only once the request to activate has left for the bus.
Claim claim(const std::string& app_id);

// What a later launch does in the primary process: `handler` runs on the main loop, replacing an
// earlier one; an activation that arrived before any handler runs it at once. Without a claim in
// this process it does nothing; after a claim that ran alone it answers that claim's problem.
tavlin_base::Result<void> on_activate(std::function<void()> handler);

}  // namespace tavlin_shell::instance
