#pragma once
// Waiting for the application's main thread from a test's own thread or a runtime worker.
#include <functional>
#include <future>
#include <memory>

#include "tavlin_shell/app.hpp"

namespace tavlin_test {

// Runs `task` on the main thread of `app` and waits for it (at once when already there). From
// another thread the loop must be running. A task the App drops unrun (it is going away) ends the
// wait as well.
inline void run_on_main_and_wait(tavlin_shell::App& app, const std::function<void()>& task) {
  if (app.is_main_thread()) {
    task();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // A dropped task breaks the promise, which also ends the wait.
  app.post_main([&task, done] {
    task();
    done->set_value();
  });
  done.reset();
  try {
    finished.get();
  } catch (const std::future_error&) {
  }
}

}  // namespace tavlin_test
