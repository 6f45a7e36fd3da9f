#pragma once
// The headless platform layers: what a screen or a new process would have done is handed to
// observers (tests, the command harness).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavlin_shell/json.hpp"
#include "tavlin_shell/platform/desktop.hpp"

namespace tavlin_shell::platform {

// Set before the App is built; each is called on the thread where the thing happens.
struct HeadlessObservers {
  std::function<void(const std::string& window, InactiveSchedulingPolicy policy)> scheduling_policy;
  std::function<void(const std::string& window, std::uint64_t handler, const Json& message)> page_message;
  std::function<void()> restart;
};

class HeadlessPlatform : public Platform {
 public:
  // `windows`: the labels of the web-view windows the shell would have created ("main").
  HeadlessPlatform(HeadlessObservers observers, std::vector<std::string> windows);

  std::unique_ptr<WebViews> make_webviews() override;
  std::unique_ptr<PageChannel> make_page_channel() override;
  std::unique_ptr<ProcessControl> make_process_control() override;

 private:
  std::shared_ptr<const HeadlessObservers> observers_;
  std::vector<std::string> windows_;
};

}  // namespace tavlin_shell::platform
