/*
 * Builder::build moves the builder's settings into a new App, starts the runtime and then each
 * facility in order, and App::run drives a GLib loop on the main thread. Calls from the page enter
 * through invoke, which applies the access check and the depth limit before routing plugin names
 * to dispatch_plugin and every other name to the command handler. exit, post_main and emit can be
 * called from any thread because they go through the main queue or the facility index's lock. The
 * destructor undoes what build set up.
 */
#include "tavlin_shell/app.hpp"

#include <cstdlib>
#include <system_error>

#include "tavlin_shell/contained.hpp"
#include "main_queue.hpp"
#include "tavlin_shell/glib.hpp"

namespace tavlin_shell {
namespace {

// Any name with this prefix goes only to plugin handlers, never to the application's command
// handler.
constexpr std::string_view kPluginPrefix = "plugin:";

// Home-relative XDG directory: $VAR when it holds an absolute path, else $HOME/<fallback>.
tavlin_base::Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                      const std::string& identifier) {
  const char* value = std::getenv(variable);
  // A relative or empty value is ignored as if unset; for example, an unset XDG_DATA_HOME with
  // HOME=/home/u gives /home/u/.local/share/<identifier>.
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value) / identifier;
  const char* home = std::getenv("HOME");
  // An empty HOME is refused too, since joining it would give a relative path.
  if (home == nullptr || home[0] == '\0') {
    return tavlin_base::fail("unknown path: the home directory cannot be determined (HOME is not set)");
  }
  return std::filesystem::path(home) / fallback / identifier;
}

}  // namespace

App::~App() {
  // The main queue first: a worker waiting for a task it posted to the main thread is released
  // when the task is dropped, and would otherwise hold up the join below for ever.
  if (main_) main_->close();
  // Workers may still hold references into the App: stop them before anything is released.
  if (runtime_) runtime_->shutdown();
  // The index is cleared under the lock because find_facility holds the shared side of it;
  // facilities are then popped from the back, the reverse of registration.
  state_.clear();
  {
    std::unique_lock lock(facilities_mutex_);
    facility_index_.clear();
  }
  while (!facilities_.empty()) facilities_.pop_back();
}

tavlin_base::Result<int> App::run() {
  // The loop runs the default context (nullptr), the one MainQueue attaches its source to, so
  // posted tasks are dispatched while it runs.
  GRefPtr<GMainLoop> loop = adopt_ref(g_main_loop_new(nullptr, FALSE));
  int code = 0;
  std::string setup_error;
  loop_ = loop.get();
  // Posted rather than called, so that ready and the setup hook run from inside the loop once it
  // has started.
  post_main([this, &setup_error] {
    tavlin_base::Result<void> ready = backend_ ? backend_->ready(*this) : tavlin_base::Result<void>();
    if (ready && setup_) ready = setup_(*this);
    if (!ready) {
      setup_error = "Failed to setup app: " + ready.error();
      // A setup failure wins over any exit code, because setup_error is checked before code is
      // answered.
      g_main_loop_quit(loop_);
    }
  });
  g_main_loop_run(loop.get());
  // exit stores the code before posting the quit, so the stored code is in place when the loop
  // ends.
  code = exit_code_.load();
  loop_ = nullptr;
  if (!setup_error.empty()) return tavlin_base::fail(setup_error);
  return code;
}

void App::exit(int code) {
  exit_code_.store(code);
  post_main([this] {
    // loop_ is null outside run, so an exit handled then only leaves the stored code.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
}

void App::post_main(std::function<void()> task) { main_->post(std::move(task)); }

bool App::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void App::invoke(const Invocation& call, const Responder& responder) {
  // The access check runs first, so a refused call is answered with the check's text, and nothing,
  // not even the depth test, looks further at its body.
  if (access_check_) {
    tavlin_base::Result<void> allowed = access_check_(call);
    if (!allowed) {
      responder.reject(allowed.error());
      return;
    }
  }
  // Handlers copy their arguments, and a copy recurses once per level.
  if (std::optional<std::string> refused = refuse_deep_args(call)) {
    responder.reject(std::move(*refused));
    return;
  }
  // run_contained answers an empty text on success; any other text is the handler's failure. A
  // plugin name that no plugin takes is rejected as not found instead of falling through to the
  // command handler.
  std::string failure = detail::run_contained("command " + call.name, [&] {
    if (call.name.starts_with(kPluginPrefix)) {
      if (!dispatch_plugin(call, responder)) responder.reject(command_not_found(call.name));
      return;
    }
    // Without a command handler, or with one answering false, the call is rejected as not found; a
    // handler answering true owns the answer.
    if (!command_handler_ || !command_handler_(*this, call, responder)) {
      responder.reject(command_not_found(call.name));
    }
  });
  // Dropped if the handler answered before it failed.
  if (!failure.empty()) responder.reject("command " + call.name + " failed: " + failure);
}

bool App::dispatch_plugin(const Invocation& call, const Responder& responder) {
  // For example, "plugin:store|load" leaves "store|load", so bar is 5, the namespace is "store"
  // and the handler gets "load"; "plugin:store" has no bar and answers false.
  std::string_view rest = std::string_view(call.name).substr(kPluginPrefix.size());
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  // plugins_ uses std::less<>, so the string_view is looked up without building a string.
  auto handler = plugins_.find(rest.substr(0, bar));
  if (handler == plugins_.end()) return false;
  return handler->second(*this, rest.substr(bar + 1), call, responder);
}

void App::emit(const std::string& event, const Json& payload) {
  if (Events* events = find_facility<Events>()) events->emit(event, payload);
}

tavlin_base::Result<std::filesystem::path> App::data_dir() const {
  return xdg_dir("XDG_DATA_HOME", ".local/share", info_.identifier);
}

tavlin_base::Result<std::filesystem::path> App::log_dir() const {
  return xdg_dir("XDG_STATE_HOME", ".local/state", info_.identifier);
}

tavlin_base::Result<std::filesystem::path> App::resource_dir() const {
  // The builder's override wins unconditionally; otherwise the Linux /proc/self/exe link is
  // resolved, so /opt/x/bin/app gives /opt/x/bin.
  if (!resource_override_.empty()) return resource_override_;
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return tavlin_base::fail("unknown path: the executable's directory: " + error.message());
  return exe.parent_path();
}

Builder::Builder(AppInfo info) : info_(std::move(info)) {}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::on_command(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
Builder& Builder::plugin(std::string name_space, PluginHandler handler) {
  plugins_[std::move(name_space)] = std::move(handler);
  return *this;
}
Builder& Builder::access_check(AccessCheck check) {
  access_check_ = std::move(check);
  return *this;
}
Builder& Builder::resource_dir(std::filesystem::path dir) {
  resource_dir_ = std::move(dir);
  return *this;
}
Builder& Builder::worker_threads(std::size_t count) {
  worker_threads_ = count;
  return *this;
}

tavlin_base::Result<std::unique_ptr<App>> Builder::build(std::unique_ptr<Backend> backend) {
  auto app = std::make_unique<App>(App::Key{});
  app->info_ = info_;
  app->resource_override_ = resource_dir_;
  app->backend_ = std::move(backend);
  app->main_ = std::make_shared<detail::MainQueue>();
  app->main_thread_ = std::this_thread::get_id();
  try {
    // A failed thread creation becomes a build failure, and the partly built App is released on
    // return.
    app->runtime_ = Runtime::create(worker_threads_);
  } catch (const std::system_error& error) {
    // Seen when the address space is limited: no room for the workers' stacks.
    return tavlin_base::fail(std::string("cannot start the runtime's worker threads: ") + error.what());
  }
  app->state_ = std::move(state_);
  app->setup_ = std::move(setup_);
  app->command_handler_ = std::move(command_handler_);
  app->plugins_ = std::move(plugins_);
  app->access_check_ = std::move(access_check_);
  // Each facility is indexed before its start runs, so during start it and every earlier facility
  // can be found through find_facility. On a failed start, the returned failure releases the App,
  // whose destructor releases the facilities registered so far, the failing one included, in
  // reverse order.
  for (auto& [type, facility] : facilities_) {
    Facility* raw = facility.get();
    {
      std::unique_lock lock(app->facilities_mutex_);
      app->facility_index_[type] = raw;
      app->facilities_.push_back(std::move(facility));
    }
    tavlin_base::Result<void> started = raw->start(*app);
    if (!started) return tavlin_base::fail(started.error());
  }
  // Every entry was moved out above; clearing drops the moved-from pairs.
  facilities_.clear();
  return app;
}

}  // namespace tavlin_shell
