/*
 * Gives SystemProcessControl a process image captured once at start, so that restart execs the
 * recorded executable and arguments.
 */
#include "tavlin_shell/platform/desktop.hpp"

#include "tavlin_shell/restart.hpp"

namespace tavlin_shell::platform {

struct SystemProcessControl::Image {
  updater::ProcessImage image;
};

tavlin_base::Result<void> SystemProcessControl::start(App& app) {
  (void)app;
  tavlin_base::Result<updater::ProcessImage> image = updater::current_process_image();
  if (!image) return tavlin_base::fail("process: " + image.error());
  image_ = std::make_shared<const Image>(Image{std::move(image).value()});
  return {};
}

tavlin_base::Result<void> SystemProcessControl::restart() {
  // updater::restart returns only when it could not replace the process; its text becomes the
  // failure.
  return tavlin_base::fail(updater::restart(image_->image).text);
}

}  // namespace tavlin_shell::platform
