#include "startup/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "startup/application.hpp"
#include "tavlin_shell/instance.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/process_end.hpp"
#include "tunnel/tunnel.hpp"

namespace tavlin_desktop_lib {
using tavlin_base::Result;

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

int failure(const std::string& text, int status = kFailureStatus) {
  std::cerr << text << std::endl;
  return status;
}

struct ContextJob {
  const ContextBuilder* build;
  std::optional<Result<AppContext>> result;
};

void* build_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    // The thread dies; start-up reports it like any other failure of the builder.
    job->result.emplace(tavlin_base::fail(e.what()));
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack; the caller waits for it.
// Nothing when the thread cannot be made (the reason is then in `error`).
std::optional<Result<AppContext>> build_on_context_thread(const ContextBuilder& build, std::string& error) {
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int code = pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread{};
  if (code == 0) code = pthread_create(&thread, &attributes, build_context_job, &job);
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    error = std::strerror(code);
    return std::nullopt;
  }
  pthread_setname_np(thread, "tavlin-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// Runs the event loop. However the application ends (quit, the restart after an update, a
// terminating signal) it stops the running client first, as stop_tunnel does: a tunnel nobody
// can see or stop must not stay open.
Result<int> run_until_the_end(tavlin_shell::App& app) {
  namespace process_end = tavlin_shell::process_end;
  if (auto* state = app.try_state<tunnel::TunnelState>()) {
    process_end::set_hook([state] {
      bool running = state->running();
      if (Result<void> stopped = tunnel::stop_tunnel(*state); !stopped) {
        tavlin_shell::log::warn("tavlin_desktop_lib", "the tunnel client was not stopped: " + stopped.error());
      } else if (running) {
        tavlin_shell::log::info("tavlin_desktop_lib", "stopped the tunnel client as the application ends");
      }
    });
  }
  if (Result<void> signals = process_end::end_on_terminating_signals(); !signals) {
    tavlin_shell::log::warn("tavlin_desktop_lib", "terminating signals end the process unhandled: " + signals.error());
  }
  Result<int> status = app.run();
  process_end::run_hook();
  return status;
}

}  // namespace

Result<std::shared_ptr<const AppContext>> build_context_on_own_thread(const ContextBuilder& build_context) {
  std::string thread_error;
  std::optional<Result<AppContext>> built = build_on_context_thread(build_context, thread_error);
  if (!built) return tavlin_base::fail("unable to create thread with 8MiB stack: " + thread_error);
  if (!*built) return tavlin_base::fail("failed to create the application context: " + built->error());
  return std::make_shared<const AppContext>(std::move(*built).value());
}

int start(const ContextBuilder& build_context, const ShellChoice& choose_shell) {
  auto context = build_context_on_own_thread(build_context);
  if (!context) return failure(context.error());
  // Nothing can be shown: the process says so and ends rather than run on unseen.
  auto backend = choose_shell(**context);
  if (!backend) return failure("Tavlin cannot start without a display: " + backend.error(), kNoDisplayStatus);
  tavlin_shell::Builder builder = compose(**backend, *context, setup_hook(*context));
  auto app = builder.build(std::move(*backend));
  if (!app) return failure("error while running the Tavlin desktop app: " + app.error());
  Result<int> status = run_until_the_end(**app);
  if (!status) return failure(status.error());
  return *status;
}

void run(tavlin_shell::assets::Table page, const ShellChoice& choose_shell) {
  // One instance per user session: a later launch hands over to the running one (which shows its
  // panel) and ends here. Without a session bus it runs on its own; the tray says so.
  namespace instance = tavlin_shell::instance;
  instance::Claim claim = instance::claim(app_info().identifier);
  if (claim.role == instance::Role::HandedOver) {
    std::cerr << "Tavlin is already running: its panel is shown. This launch ends; its arguments and environment "
                 "are not passed on."
              << std::endl;
    std::exit(0);
  }
  if (claim.role == instance::Role::Unresponsive)
    std::exit(failure("Tavlin is already running, but " + claim.problem +
                      "; no second instance is started. End it, or wait until it answers, then try again."));

  int status = start([page] { return build_context(tavlin_shell::assets::EmbeddedAssets(page)); }, choose_shell);
  std::exit(status);
}

}  // namespace tavlin_desktop_lib
