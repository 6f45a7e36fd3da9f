#pragma once
// The desktop layers of the shell: activation policy, web-view preferences, messages to the
// page's callbacks and process restart. The backends make them (tavlin_shell/backend.hpp): the
// GTK backend acts on them; the headless backend records them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::platform {

enum class ActivationPolicy { Regular, Accessory, Prohibited };

// The application's activation policy. Accessory: no taskbar or pager entry for any window and
// no application menu; the backend reads it whenever it shows a window. Any thread.
class Activation : public Facility {
 public:
  void set_policy(ActivationPolicy policy) { policy_.store(policy); }
  ActivationPolicy policy() const { return policy_.load(); }

 private:
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::Regular};
};

// WebKit's inactive scheduling policies, by their values.
enum class InactiveSchedulingPolicy { Suspend = 0, Throttle = 1, None = 2 };

// The preferences of one platform web view; valid only inside WebViews::with_preferences.
class WebViewPreferences {
 public:
  virtual ~WebViewPreferences() = default;
  // None: a hidden page's timers run as in a visible one (WebKitGTK: the
  // HiddenPageDOMTimerThrottling feature off).
  virtual void set_inactive_scheduling_policy(InactiveSchedulingPolicy policy) = 0;
};

// The web views of the shell's windows, by window label.
class WebViews : public Facility {
 public:
  // Main thread: whether a window with a web view has `label`.
  virtual bool has_window(std::string_view label) const = 0;
  // Any thread: runs `step` on the main thread with the preferences of that window's web view, at
  // once when called there, else through the loop. Fails, running nothing, when the web view
  // cannot be handed over.
  virtual tavlin_base::Result<void> with_preferences(std::string_view label,
                                        std::function<void(WebViewPreferences&)> step) = 0;
};

// Messages to the page's callbacks: `handler` is a number the page's bridge registered; the
// page receives `message` through window.__tavlinBridge.deliver. Any thread; failures dropped.
class PageChannel : public Facility {
 public:
  virtual void deliver(const std::string& window, std::uint64_t handler, const Json& message) = 0;
};

// Restarting the application. Any thread.
class ProcessControl : public Facility {
 public:
  // Replaces the process with a new start of the same executable. Returns only when the process
  // was not replaced: with the failure, or (headless) after recording the request.
  virtual tavlin_base::Result<void> restart() = 0;
};

// The restart of a real process: captures the executable and its arguments at start (an update
// replaces the file later) and exec's them.
class SystemProcessControl : public ProcessControl {
 public:
  tavlin_base::Result<void> start(App& app) override;
  tavlin_base::Result<void> restart() override;

 private:
  struct Image;
  std::shared_ptr<const Image> image_;  // set by start
};

}  // namespace tavlin_shell::platform
