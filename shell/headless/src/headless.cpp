/*
 * Implements the event, opener and notifier facilities of the headless backend over one Shared
 * record holding the observers and an optional opener failure. Each facility keeps a shared_ptr to
 * that record, so it stays valid for as long as the facility lives. Events and notifications go
 * straight to their observers when set and are dropped otherwise. Opening a URL first checks the
 * failure text under the mutex and returns it as the error, calling the observer only when no
 * failure is set.
 */
#include "tavlin_shell/headless.hpp"

#include <mutex>

namespace tavlin_shell::headless {

struct HeadlessBackend::Shared {
  Observers observers;
  std::mutex mutex;
  std::optional<std::string> opener_failure;  // guarded by mutex
};

namespace {

class HeadlessEvents : public Events {
 public:
  explicit HeadlessEvents(std::shared_ptr<HeadlessBackend::Shared> shared) : shared_(std::move(shared)) {}
  void emit(const std::string& event, const Json& payload) override {
    if (shared_->observers.event) shared_->observers.event(event, payload);
  }

 private:
  std::shared_ptr<HeadlessBackend::Shared> shared_;
};

class HeadlessNotifier : public Notifier {
 public:
  explicit HeadlessNotifier(std::shared_ptr<HeadlessBackend::Shared> shared) : shared_(std::move(shared)) {}
  Result<void> show(const Notification& notification) override {
    if (shared_->observers.notification) shared_->observers.notification(notification);
    return {};
  }

 private:
  std::shared_ptr<HeadlessBackend::Shared> shared_;
};

class HeadlessOpener : public Opener {
 public:
  explicit HeadlessOpener(std::shared_ptr<HeadlessBackend::Shared> shared) : shared_(std::move(shared)) {}
  // The lock covers only the failure check, so the observer runs unlocked and may itself change
  // the failure.
  Result<void> open_url(const std::string& url) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->opener_failure) return fail(*shared_->opener_failure);
    }
    if (shared_->observers.open_url) shared_->observers.open_url(url);
    return {};
  }

 private:
  std::shared_ptr<HeadlessBackend::Shared> shared_;
};

}  // namespace

// Observers are moved in before any facility is made, which lets the facilities read them without
// a lock.
HeadlessBackend::HeadlessBackend(Observers observers) : shared_(std::make_shared<Shared>()) {
  shared_->observers = std::move(observers);
}

void HeadlessBackend::set_opener_failure(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->opener_failure = std::move(text);
}

std::unique_ptr<Events> HeadlessBackend::make_events() { return std::make_unique<HeadlessEvents>(shared_); }
std::unique_ptr<Opener> HeadlessBackend::make_opener() { return std::make_unique<HeadlessOpener>(shared_); }
std::unique_ptr<Notifier> HeadlessBackend::make_notifier() { return std::make_unique<HeadlessNotifier>(shared_); }

}  // namespace tavlin_shell::headless
