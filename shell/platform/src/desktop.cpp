#include "tavlin_shell/platform/desktop.hpp"

#include "tavlin_shell/restart.hpp"

namespace tavlin_shell::platform {

struct SystemProcessControl::Image {
  updater::ProcessImage image;
};

Result<void> SystemProcessControl::start(App& app) {
  (void)app;
  Result<updater::ProcessImage> image = updater::current_process_image();
  if (!image) return fail("process: " + image.error());
  image_ = std::make_shared<const Image>(Image{std::move(image).value()});
  return {};
}

Result<void> SystemProcessControl::restart() {
  return fail(updater::restart(image_->image).text);
}

}  // namespace tavlin_shell::platform
