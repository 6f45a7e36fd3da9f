// The clipboard on the recording screen: the last text written to it.
#include "screen.hpp"

namespace tavlin_shell::ui::headless {
namespace {

class HeadlessClipboard : public Clipboard {
 public:
  explicit HeadlessClipboard(std::shared_ptr<Screen::Shared> shared) : shared_(std::move(shared)) {}
  // The error check and the store happen under one lock, so a failing write leaves the previous
  // text in place.
  tavlin_base::Result<void> write_text(const std::string& text) override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->clipboard_error) return tavlin_base::fail(*shared_->clipboard_error);
    shared_->clipboard = text;
    return {};
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessClipboard>(std::move(shared));
}

// Returns a copy taken under the lock, so later writes do not change what the caller holds.
std::optional<std::string> Screen::clipboard_text() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->clipboard;
}

}  // namespace tavlin_shell::ui::headless
