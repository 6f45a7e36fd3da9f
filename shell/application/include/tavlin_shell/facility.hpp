#pragma once
// Facilities: the platform services the application registers on the Builder. Each is an
// interface here; a backend (gtk/, headless/) or a facility module implements it.
#include <optional>
#include <string>

#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell {

class App;

class Facility {
 public:
  virtual ~Facility() = default;
  // Main thread, once, while the App is built (in registration order) or when added at run time.
  // A failure stops the build with its text.
  virtual tavlin_base::Result<void> start(App& app) {
    (void)app;
    return {};
  }
};

// Event delivery to every web view. Any thread; failures are dropped.
class Events : public Facility {
 public:
  virtual void emit(const std::string& event, const Json& payload) = 0;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;  // a file path; nothing shows a plain notification
};

// Desktop notifications. Any thread.
class Notifier : public Facility {
 public:
  virtual tavlin_base::Result<void> show(const Notification& notification) = 0;
};

// Opens a URL with the default handler. Any thread.
class Opener : public Facility {
 public:
  virtual tavlin_base::Result<void> open_url(const std::string& url) = 0;
};

}  // namespace tavlin_shell
