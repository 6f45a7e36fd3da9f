/*
 * Starts the process. It builds the application context on a dedicated thread with an 8 MiB stack,
 * then passes that context to the caller's shell choice. It then builds the app with its
 * facilities in order plus a setup hook, and runs the event loop on the calling thread. Before the
 * loop starts, run_until_the_end installs a process-end hook that stops the tunnel client; the
 * hook is run again after the loop returns. Any failure along the way is written to standard error
 * and turned into exit status 101.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "app_nap/app_nap.hpp"
#include "lib/application.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/autostart.hpp"
#include "tavlin_shell/platform/commands.hpp"
#include "tavlin_shell/platform/events.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/process_end.hpp"
#include "tavlin_shell/sidecar.hpp"
#include "tavlin_shell/ui/panels.hpp"
#include "token/token.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel.hpp"
#include "webkit_config/webkit_config.hpp"

namespace tavlin_desktop_lib {
namespace platform = tavlin_shell::platform;
using tavlin_shell::Result;

namespace {

// 8 × 1024 × 1024 = 8,388,608 bytes, the 8 MiB named in build_app's failure text.
constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr int kFailureStatus = 101;

// Writes the reason followed by a newline and a flush, then returns 101 for the caller to exit
// with.
int failure(const std::string& text) {
  std::cerr << text << std::endl;
  return kFailureStatus;
}

// Shared between the caller and the context thread: the builder goes in and the result comes out.
// The caller reads result only after pthread_join, so no lock is needed.
struct ContextJob {
  const ContextBuilder* build;
  std::optional<Result<AppContext>> result;
};

// Thread entry point. It fills result whenever the builder returns or throws a std::exception, so
// the joined caller finds a value in either case.
void* build_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& e) {
    // The thread dies; start-up reports it like any other failure of the builder.
    job->result.emplace(tavlin_shell::fail(e.what()));
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack; the caller waits for it.
// Nothing when the thread cannot be made (the reason is then in `error`).
std::optional<Result<AppContext>> build_on_context_thread(const ContextBuilder& build, std::string& error) {
  // job lives on this stack frame. The pointer given to the thread stays valid because the thread
  // is joined before the function returns.
  ContextJob job{&build, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // If setting the stack size fails, pthread_create is skipped. Either error code ends up as
  // strerror text in error.
  int code = pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread{};
  if (code == 0) code = pthread_create(&thread, &attributes, build_context_job, &job);
  // The attributes are destroyed whether or not creation succeeded; a created thread does not
  // depend on them afterwards.
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    error = std::strerror(code);
    return std::nullopt;
  }
  // "tavlin-context" is 14 characters, within the 16-byte limit that includes the terminator. The
  // return value is ignored because the name only labels the thread.
  pthread_setname_np(thread, "tavlin-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// The client's home holds the token: the page's stores stay out of it.
std::vector<std::filesystem::path> client_home(tavlin_shell::App& app) {
  // Having no home gives an empty list rather than a failure.
  std::optional<std::filesystem::path> home = token::home_dir(app);
  if (!home) return {};
  return {*home};
}

// Runs the event loop. However the application ends (quit, the restart after an update, a
// terminating signal) it stops the running client first, as stop_tunnel does: a tunnel nobody
// can see or stop must not stay open.
Result<int> run_until_the_end(tavlin_shell::App& app) {
  namespace process_end = tavlin_shell::process_end;
  // The hook keeps a raw pointer into the app's managed state. Without a managed TunnelState no
  // hook is installed here.
  if (auto* state = app.try_state<tunnel::TunnelState>()) {
    process_end::set_hook([state] {
      // running is read before stopping, so the info line is logged only when a client was
      // actually running.
      bool running = state->running();
      if (Result<void> stopped = tunnel::stop_tunnel(*state); !stopped) {
        tavlin_shell::log::warn("tavlin_desktop_lib", "the tunnel client was not stopped: " + stopped.error());
      } else if (running) {
        tavlin_shell::log::info("tavlin_desktop_lib", "stopped the tunnel client as the application ends");
      }
    });
  }
  // A failure to install signal handling is only logged; the loop still runs.
  if (Result<void> signals = process_end::end_on_terminating_signals(); !signals) {
    tavlin_shell::log::warn("tavlin_desktop_lib", "terminating signals end the process unhandled: " + signals.error());
  }
  Result<int> status = app.run();
  // The hook is also run after a normal end of the loop. The loop's status is returned whatever
  // the hook reports.
  process_end::run_hook();
  return status;
}

}  // namespace

// The hook copies the shared context, which keeps it alive for as long as the hook exists.
tavlin_shell::SetupHook setup_hook(std::shared_ptr<const AppContext> context) {
  return [context](tavlin_shell::App& app) -> Result<void> {
    // The accessory policy is set only when an Activation facility is registered.
    if (auto* activation = app.find_facility<platform::Activation>()) {
      activation->set_policy(platform::ActivationPolicy::Accessory);
    }
    app_nap::disable_app_nap();
    webkit_config::disable_webview_suspension(app);
    const std::string version = context->package_info.version.to_string();
    tavlin_shell::log::info("tavlin_desktop_lib", "Tavlin v" + version + " starting");
    // A tray failure ends setup before the updater settings are read.
    if (Result<void> tray = tray::create(app); !tray) return tray;
    // The updater settings come from the plugins section of the context's config; settings that
    // cannot be read fail setup.
    Result<tavlin_shell::updater::Settings> settings = platform::read_updater_settings(context->config.plugins);
    if (!settings) return tavlin_shell::fail(settings.error());
    // Setup's result is whatever adding the updater facility answers.
    return app.add_facility(std::make_unique<platform::UpdaterFacility>(std::move(settings).value(), version));
  };
}

tavlin_shell::Builder startup_builder(Shell& shell, std::shared_ptr<const AppContext> context) {
  // Only borrowed here: the factories are called on the backend now, and build_app later moves the
  // same backend into build().
  tavlin_shell::Backend& backend = *shell.backend;
  platform::Platform& desktop_layers = *shell.platform;
  tavlin_shell::Builder builder(app_info());
  builder.facility<tavlin_shell::Sidecar>(std::make_unique<tavlin_shell::Sidecar>())
      .facility<tavlin_shell::Opener>(backend.make_opener());
  // The desktop members are moved out, leaving the shell's desktop members null after this call.
  register_if_given(builder, std::move(shell.desktop.clipboard));
  builder.facility<tavlin_shell::Notifier>(backend.make_notifier())
      .facility<platform::StoreFacility>(std::make_unique<platform::StoreFacility>(client_home))
      .facility<tavlin_shell::ui::Panels>(std::make_unique<tavlin_shell::ui::Panels>())
      .facility<platform::LoggingFacility>(std::make_unique<platform::LoggingFacility>())
      .facility<platform::ProcessControl>(desktop_layers.make_process_control())
      .facility<platform::Autostart>(std::make_unique<platform::Autostart>());
  // The tunnel state and the command handler come after the platform facilities and before event
  // delivery.
  add_application_state(builder);
  builder.facility<tavlin_shell::Events>(backend.make_events());
  register_if_given(builder, std::move(shell.desktop.windows));
  register_if_given(builder, std::move(shell.desktop.tray));
  builder.facility<platform::Activation>(std::make_unique<platform::Activation>())
      .facility<platform::WebViews>(desktop_layers.make_webviews())
      .facility<platform::PageChannel>(desktop_layers.make_page_channel())
      .facility<platform::EventListeners>(std::make_unique<platform::EventListeners>());
  // The table lives as long as the context that holds it.
  platform::install_facility_commands(builder, std::shared_ptr<const tavlin_shell::access::Table>(context, &context->access));
  builder.setup(setup_hook(context));
  return builder;
}

Result<std::unique_ptr<tavlin_shell::App>> build_app(const ContextBuilder& build_context,
                                                     const ShellChoice& choose_shell) {
  std::string thread_error;
  std::optional<Result<AppContext>> built = build_on_context_thread(build_context, thread_error);
  // No value means the thread itself could not be created; a value holding an error means the
  // builder failed.
  if (!built) return tavlin_shell::fail("unable to create thread with 8MiB stack: " + thread_error);
  if (!*built) return tavlin_shell::fail("failed to create the application context: " + built->error());
  // The context becomes shared and immutable; the setup hook and the access table each hold a
  // reference to it.
  auto context = std::make_shared<const AppContext>(std::move(*built).value());

  // The shell is chosen only once the context exists, because choose_shell receives it.
  Shell shell = choose_shell(*context);
  tavlin_shell::Builder builder = startup_builder(shell, context);
  // build() receives the same backend whose factories startup_builder already called.
  auto app = builder.build(std::move(shell.backend));
  if (!app) return tavlin_shell::fail("error while running the Tavlin desktop app: " + app.error());
  return app;
}

int start(const ContextBuilder& build_context, const ShellChoice& choose_shell) {
  auto app = build_app(build_context, choose_shell);
  if (!app) return failure(app.error());
  // A failed build and a failed loop both become status 101 through failure(); a successful loop
  // returns its own status.
  Result<int> status = run_until_the_end(**app);
  if (!status) return failure(status.error());
  return *status;
}

void run(tavlin_shell::assets::Table page, const ShellChoice& choose_shell) {
  int status = start([page] { return build_context(tavlin_shell::assets::EmbeddedAssets(page)); }, choose_shell);
  // std::exit ends the process with the status without unwinding this function's stack.
  std::exit(status);
}

}  // namespace tavlin_desktop_lib
