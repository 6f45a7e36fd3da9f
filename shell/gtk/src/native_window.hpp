#pragma once
// The AppKit view of a shell window: NSWindow and NSView messages carried out on the GtkWindow
// and its web view. Main thread only.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tavlin_shell/ui/appkit.hpp"

namespace tavlin_shell::gtk {

class WebWindow;

// NSView over a GTK widget: the content view is the window, its one subview the web view.
class GtkView : public ui::appkit::NativeView {
 public:
  GtkView(std::weak_ptr<WebWindow> window, bool content);

  std::vector<std::shared_ptr<ui::appkit::NativeView>> subviews() override;
  void setAutoresizingMask(std::uint64_t mask) override;
  void setWantsLayer(bool wants) override { wants_layer_ = wants; }
  void setLayerCornerRadius(double radius) override;

  bool is_content() const { return content_; }
  GtkWidget* widget() const;

 private:
  std::weak_ptr<WebWindow> window_;
  bool content_;
  bool wants_layer_ = false;
};

// NSWindow over the GtkWindow: each AppKit message mapped to its GTK counterpart.
class GtkNativeWindow : public ui::appkit::NativeWindow {
 public:
  explicit GtkNativeWindow(std::weak_ptr<WebWindow> window);

  std::shared_ptr<const ui::appkit::WindowClass> windowClass() const override { return class_; }
  void setWindowClass(std::shared_ptr<const ui::appkit::WindowClass> cls) override { class_ = std::move(cls); }

  void orderFrontRegardless() override;
  void orderOut() override;
  void makeKeyWindow() override;
  void makeMainWindow() override {}  // no main-window notion on X11
  void resignMainWindow() override {}
  void resignKeyWindow() override;
  void makeKeyAndOrderFront() override;
  std::shared_ptr<ui::appkit::NativeView> contentView() override { return content_; }
  void makeFirstResponder(std::shared_ptr<ui::appkit::NativeView> view) override;

  bool isVisible() const override;
  bool isFloatingPanel() const override { return class_ ? class_->isFloatingPanel(*this) : floating_; }
  bool becomesKeyOnlyIfNeeded() const override { return becomes_key_only_if_needed_; }
  // A borderless window becomes key only when its class says so, as on AppKit.
  bool canBecomeKeyWindow() const override { return class_ ? class_->canBecomeKeyWindow(*this) : false; }
  bool canBecomeMainWindow() const override { return false; }
  bool hidesOnDeactivate() const override { return hides_on_deactivate_; }

  void setLevel(std::int64_t level) override;
  void setFloatingPanel(bool value) override { floating_ = value; }
  void setBecomesKeyOnlyIfNeeded(bool value) override { becomes_key_only_if_needed_ = value; }
  void setHidesOnDeactivate(bool value) override { hides_on_deactivate_ = value; }
  void setWorksWhenModal(bool) override {}  // no modal sessions here
  void setAlphaValue(double alpha) override;
  void setReleasedWhenClosed(bool) override {}  // the shell owns its windows
  void setContentSize(double width, double height) override;
  // Undecorated GTK windows draw no shadow of their own; there is nothing to switch off.
  void setHasShadow(bool) override {}
  void setOpaque(bool value) override;
  void setAcceptsMouseMovedEvents(bool value) override { accepts_mouse_moved_ = value; }
  void setIgnoresMouseEvents(bool value) override;
  void setMovableByWindowBackground(bool) override {}  // the page has no background to drag
  void setCollectionBehavior(std::uint64_t behavior) override;
  void setStyleMask(std::uint64_t mask) override;
  void setBackgroundColor(ui::appkit::Color color) override;
  void setFrameTopLeftPoint(double x, double y) override;

  std::shared_ptr<ui::appkit::WindowDelegate> delegate() const override { return delegate_; }
  void setDelegate(std::shared_ptr<ui::appkit::WindowDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }

  bool accepts_mouse_moved() const { return accepts_mouse_moved_; }

 private:
  GtkWindow* gtk() const;

  std::weak_ptr<WebWindow> window_;
  std::shared_ptr<GtkView> content_;
  std::shared_ptr<const ui::appkit::WindowClass> class_;
  std::shared_ptr<ui::appkit::WindowDelegate> delegate_;
  bool floating_ = false;
  bool becomes_key_only_if_needed_ = false;
  bool hides_on_deactivate_ = false;
  bool accepts_mouse_moved_ = false;
};

}  // namespace tavlin_shell::gtk
