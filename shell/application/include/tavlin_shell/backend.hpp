#pragma once
// What a platform backend (gtk/, headless/) provides to the shell. Both run the same GLib main
// loop on the main thread; the backend supplies the facilities that differ between them.
#include <memory>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/result.hpp"

namespace tavlin_shell {

class App;

class Backend {
 public:
  virtual ~Backend() = default;

  // Factories called while the application registers its facilities (main thread).
  virtual std::unique_ptr<Events> make_events() = 0;
  virtual std::unique_ptr<Opener> make_opener() = 0;
  virtual std::unique_ptr<Notifier> make_notifier() = 0;

  // Main thread, once the loop runs and before the setup hook (the GTK backend creates the
  // window `main` here). A failure ends the run like a failed setup hook.
  virtual Result<void> ready(App& app) {
    (void)app;
    return {};
  }
};

}  // namespace tavlin_shell
