#pragma once
// The headless backend: the same GLib main loop, no screen. What a screen would have shown is
// handed to observers instead (tests, the command harness).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"

namespace tavlin_shell::headless {

// Set before the App is built; called on the emitting thread, in the order things happen.
struct Observers {
  std::function<void(const std::string& event, const Json& payload)> event;
  std::function<void(const Notification& notification)> notification;
  std::function<void(const std::string& url)> open_url;
};

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(Observers observers);

  // Makes the opener fail with `text` (nothing: it succeeds). Any thread.
  void set_opener_failure(std::optional<std::string> text);

  std::unique_ptr<Events> make_events() override;
  std::unique_ptr<Opener> make_opener() override;
  std::unique_ptr<Notifier> make_notifier() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlin_shell::headless
