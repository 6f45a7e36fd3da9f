#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "tavlin_shell/log.hpp"

namespace tavlin_shell::detail {

// Runs `task` where an escaping exception would end the process (the main loop, a worker thread,
// a command handler): the failure is logged and the caller goes on. Returns the failure's text.
template <class Task>
std::string run_contained(std::string_view where, Task&& task) {
  std::string failure;
  try {
    std::forward<Task>(task)();
    return failure;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  log::error("tavlin_shell", std::string(where) + " failed: " + failure);
  return failure;
}

}  // namespace tavlin_shell::detail
