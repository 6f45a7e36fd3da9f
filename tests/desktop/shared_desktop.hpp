#pragma once
// A fixture whose cases share one desktop: started before the suite's first case, stopped after
// its last. A desktop that could not start says why in `skipped`, and each case skips with that.
#include <gtest/gtest.h>

#include <memory>

template <class Desktop>
class SharedDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = std::make_unique<Desktop>();
    desktop_->start_desktop();
  }
  static void TearDownTestSuite() {
    desktop_->stop();
    desktop_.reset();
  }
  void SetUp() override {
    if (!desktop_->skipped.empty()) GTEST_SKIP() << desktop_->skipped;
  }
  static Desktop& desktop() { return *desktop_; }

 private:
  inline static std::unique_ptr<Desktop> desktop_;
};

// The same, for cases that need the application's icon in the desktop's tray, `Desktop::kTray`.
template <class Desktop>
class SharedTrayTest : public SharedDesktopTest<Desktop> {
 protected:
  void SetUp() override {
    SharedDesktopTest<Desktop>::SetUp();
    if (this->IsSkipped()) return;
    ASSERT_GT(this->desktop().icon.width, 0) << "no icon on " << Desktop::kTray;
  }
};
