#include "tavlin_shell/platform/activity.hpp"

#include <deque>
#include <mutex>

namespace tavlin_shell::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::deque<Activity> begun;  // a deque keeps the references handed out valid
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: activities outlive everything
  return *instance;
}

}  // namespace

const Activity& begin_activity(std::uint64_t options, std::string reason) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.begun.emplace_back(Activity{options, std::move(reason)});
}

std::vector<Activity> activities() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return {r.begun.begin(), r.begun.end()};
}

}  // namespace tavlin_shell::platform
