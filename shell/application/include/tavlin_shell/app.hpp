#pragma once
// The application handle and its builder.
//
// Threads: the thread that calls Builder::build is the main thread; App::run runs the GLib main
// loop there. Everything marked "any thread" may be called from runtime workers or foreign threads.
// Ownership: the App owns the runtime, the facilities (registered order) and the managed state; it
// lives until the process ends (tests destroy it: the main queue is closed first, which releases
// workers waiting for the main thread, then the runtime is shut down, then facilities and state
// are released in reverse order).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/command.hpp"
#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/runtime.hpp"

typedef struct _GMainLoop GMainLoop;

namespace tavlin_shell {

struct AppInfo {
  std::string name;        // package name: "Tavlin"
  std::string version;     // "2.2.1"
  std::string identifier;  // names the data and log directories: "dev.tavlin.desktop"
};

class App;

// Main thread, once the loop runs (after Backend::ready). A failure ends App::run.
using SetupHook = std::function<tavlin_base::Result<void>(App&)>;
// The application's own commands. Main thread. Answers whether it handled the call; a handled
// call is answered through the Responder (now or later, from any thread).
using CommandHandler = std::function<bool(App&, const Invocation&, const Responder&)>;
// "plugin:NS|cmd" calls of one namespace; `command` is the part after "|". Main thread.
using PluginHandler =
    std::function<bool(App&, std::string_view command, const Invocation&, const Responder&)>;
// Runs before every call from a web view (application and plugin commands); a failure refuses
// the call with its text before any handler runs. Default: allow.
using AccessCheck = std::function<tavlin_base::Result<void>(const Invocation&)>;

namespace detail {
class MainQueue;
}

class App {
  struct Key {
    explicit Key() = default;
  };

 public:
  explicit App(Key) {}  // made by Builder::build only
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the main loop on the main thread until exit(); then answers the exit code. A failing
  // Backend::ready or setup hook ends the loop with "Failed to setup app: " and its text.
  tavlin_base::Result<int> run();
  // Any thread: ends the main loop; run() answers `code`.
  void exit(int code);

  // --- threads
  void post_main(std::function<void()> task);  // any thread; dropped once the App is gone
  bool is_main_thread() const;
  Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<Runtime>& runtime_handle() const { return runtime_; }
  void spawn(std::function<void()> task) { runtime_->spawn(std::move(task)); }

  // --- commands (main thread): routes a call from the page and answers it through `responder`.
  void invoke(const Invocation& call, const Responder& responder);

  // --- events (any thread; failures dropped)
  void emit(const std::string& event, const Json& payload);

  // --- package information and paths (any thread)
  const AppInfo& info() const { return info_; }
  // $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>.
  tavlin_base::Result<std::filesystem::path> data_dir() const;
  // $XDG_STATE_HOME/<identifier>, default ~/.local/state/<identifier>.
  tavlin_base::Result<std::filesystem::path> log_dir() const;
  // The directory of the executable, or the builder's override.
  tavlin_base::Result<std::filesystem::path> resource_dir() const;

  // --- managed state (any thread; one object per type, placed by Builder::manage)
  template <class T>
  T* try_state() {
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  T& state() {
    if (T* found = try_state<T>()) return *found;
    throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
  }

  // --- facilities (any thread), by the type they were registered under
  template <class T>
  T* find_facility() {
    std::shared_lock lock(facilities_mutex_);
    auto it = facility_index_.find(std::type_index(typeid(T)));
    return it == facility_index_.end() ? nullptr : static_cast<T*>(it->second);
  }
  template <class T>
  T& facility() {
    if (T* found = find_facility<T>()) return *found;
    throw std::logic_error(std::string("facility not registered: ") + typeid(T).name());
  }
  // Main thread: registers and starts a facility while the application runs.
  template <class T>
  tavlin_base::Result<void> add_facility(std::unique_ptr<T> facility) {
    T* raw = facility.get();
    tavlin_base::Result<void> started = raw->start(*this);
    if (!started) return started;
    std::unique_lock lock(facilities_mutex_);
    facility_index_[std::type_index(typeid(T))] = raw;
    facilities_.push_back(std::move(facility));
    return {};
  }

 private:
  friend class Builder;
  friend class Responder;
  bool dispatch_plugin(const Invocation& call, const Responder& responder);

  AppInfo info_;
  std::filesystem::path resource_override_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<detail::MainQueue> main_;
  std::thread::id main_thread_;
  GMainLoop* loop_ = nullptr;  // main thread; set while run() runs
  std::atomic<int> exit_code_{0};
  std::shared_ptr<Runtime> runtime_;
  std::shared_mutex facilities_mutex_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  std::map<std::type_index, Facility*> facility_index_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  SetupHook setup_;
  CommandHandler command_handler_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
  AccessCheck access_check_;
};

class Builder {
 public:
  explicit Builder(AppInfo info);

  // Records a facility under the type T; facilities start in registration order at build.
  template <class T>
  Builder& facility(std::unique_ptr<T> facility) {
    facilities_.push_back({std::type_index(typeid(T)), std::move(facility)});
    return *this;
  }
  // Places one T in managed state; a second T is ignored.
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    state_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& on_command(CommandHandler handler);
  Builder& plugin(std::string name_space, PluginHandler handler);
  Builder& access_check(AccessCheck check);
  Builder& resource_dir(std::filesystem::path dir);
  // The runtime's workers (default 2). Their work mostly waits on the network and the client, so
  // the pool does not grow with the machine's cores.
  Builder& worker_threads(std::size_t count);

  // Main thread: starts the runtime and the facilities in order. A facility's failure fails the
  // build with its text.
  tavlin_base::Result<std::unique_ptr<App>> build(std::unique_ptr<Backend> backend);

 private:
  AppInfo info_;
  std::vector<std::pair<std::type_index, std::unique_ptr<Facility>>> facilities_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  SetupHook setup_;
  CommandHandler command_handler_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
  AccessCheck access_check_;
  std::filesystem::path resource_dir_;
  std::size_t worker_threads_ = 2;
};

}  // namespace tavlin_shell
