// Turning the window into the panel, showing and hiding it, its delegate, and the panel commands.
#include <algorithm>

#include <gtest/gtest.h>

#include "panel/panel.hpp"
#include "panel/tests/ui_test_app.hpp"
#include "tray/tray.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
namespace ui = tavlin_shell::ui;
namespace appkit = tavlin_shell::ui::appkit;
using ui::headless::WindowState;

namespace {

// Returns a copy of every message the headless screen recorded for window "main", in the order the
// panel code sent them.
std::vector<std::string> messages(UiApp& ui) { return ui.screen->window("main")->messages; }

}  // namespace

TEST(PanelInit, ConvertsAndConfiguresTheWindowOnce) {
  UiApp ui;
  ui.on_main([&] { ASSERT_TRUE(panel::init(ui.app())); });
  // Ten messages from one init, in this order. 18 is width-sizable (2) plus height-sizable (16);
  // 25 is the status window level; 258 is move-to-active-space (2) plus full-screen-auxiliary
  // (256); 128 is the non-activating panel bit, left as the whole style mask. The delegate is
  // installed last, after the class swap and configuration.
  EXPECT_EQ(messages(ui), (std::vector<std::string>{
                              "object_setClass: TavlinPanel",
                              "setFloatingPanel: YES",
                              "contentView",
                              "contentView.subviews[0] setAutoresizingMask: 18",
                              "setHasShadow: NO",
                              "setOpaque: NO",
                              "setLevel: 25",
                              "setCollectionBehavior: 258",
                              "setStyleMask: 128",
                              "setDelegate: delegate",
                          }));
  auto state = ui.screen->window("main");
  // Converting and configuring the window does not show it.
  EXPECT_FALSE(state->visible);
  EXPECT_EQ(state->class_name, "TavlinPanel");
  // The class name is taken for the whole process.
  EXPECT_FALSE(appkit::register_class_name("TavlinPanel"));
  EXPECT_FALSE(appkit::register_class_name("TavlinPanelEventHandler"));

  ui.on_main([&] { ASSERT_TRUE(panel::init(ui.app())); });
  // The second init finds the panel and sends nothing, so the count stays at ten.
  EXPECT_EQ(messages(ui).size(), 10u);
}

TEST(PanelInit, WithoutWindowMainWarnsAndShowPanelReportsTheMissingPanel) {
  UiApp ui;
  ui.screen->remove_window("main");
  ui.on_main([&] {
    EXPECT_TRUE(panel::init(ui.app()));
    panel::show_panel(ui.app());
  });
  // The first warning comes from the test's own init call. show_panel goes through find_or_init,
  // which runs init again and gets the second warning. That init succeeds without a panel, so the
  // lookup that follows fails with the registry's not-found text and is logged as an error.
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{
                                "[tavlin_desktop_lib::panel][WARN] panel init: main webview window not found",
                                "[tavlin_desktop_lib::panel][WARN] panel init: main webview window not found",
                                "[tavlin_desktop_lib::panel][ERROR] Panel missing after init: panel not found: main",
                            }));
}

TEST(PanelInit, AConversionFailureIsAnsweredAndLoggedByShowPanel) {
  UiApp ui;
  ui.screen->update_window("main", [](WindowState& s) { s.native_window_error = "Unavailable"; });
  ui.on_main([&] {
    auto made = panel::init(ui.app());
    ASSERT_FALSE(made);
    // init returns the failure text without logging it. Only show_panel's call through
    // find_or_init writes the single error line below.
    EXPECT_EQ(made.error(), "Failed to get NSWindow: Unavailable");
    panel::show_panel(ui.app());
  });
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{"[tavlin_desktop_lib::panel][ERROR] Failed to init panel: "
                                                      "Failed to get NSWindow: Unavailable"}));
  // After a failed conversion, show_panel stops before any show message.
  EXPECT_FALSE(ui.screen->window("main")->visible);

  // The page's init_panel answers null all the same, and the failure is logged alike.
  ui.log.clear();
  // The init_panel command answers null whether init succeeded or failed. The failure shows up
  // only in the log.
  EXPECT_EQ(*ui.invoke("init_panel"), nullptr);
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{"[tavlin_desktop_lib::panel][ERROR] Failed to init panel: "
                                                      "Failed to get NSWindow: Unavailable"}));
}

TEST(ShowPanel, ShowsAndMakesKeyThenPlacesUnderTheTrayIcon) {
  UiApp ui;
  ui.on_main([&] { ASSERT_TRUE(tray::create(ui.app())); });
  // Raises the log level back to Trace so the DEBUG line from position_panel_from_tray is
  // captured.
  tavlin_shell::log::set_max_level(tavlin_shell::log::Level::Trace);  // create applied "error"
  ui.log.clear();

  // No rectangle yet (opened from the menu first): shown, made key, then put at the top-right
  // corner of the primary monitor's visible frame, where trays usually sit.
  ui::PhysicalRect whole{{0, 0}, {1920, 1080}};
  ui::PhysicalRect below_a_top_bar{{0, 30}, {1900, 1050}};
  ui.screen->set_monitors({ui::Monitor{"m", whole, below_a_top_bar, 1.0}}, 0);
  ui.on_main([&] { panel::show_panel(ui.app()); });
  auto state = ui.screen->window("main");
  EXPECT_TRUE(state->visible);
  EXPECT_TRUE(state->key);
  // No tray rectangle is known yet, so the panel goes to the visible frame's top-right corner: x =
  // 1900 (visible right edge) - 400 (panel width) = 1500. y is the monitor height less the visible
  // top, 1080 - 30 = 1050, in bottom-left-origin points.
  EXPECT_EQ(state->frame_top_left, (ui::LogicalPosition{1900 - 400, 1080 - 30}));
  auto shown = std::find(state->messages.begin(), state->messages.end(), "makeFirstResponder: contentView");
  ASSERT_NE(shown, state->messages.end());
  // The panel is focused and ordered front before key status is asked for and taken, so key status
  // is requested only once the panel is on screen.
  EXPECT_EQ(std::vector<std::string>(shown, shown + 4),
            (std::vector<std::string>{"makeFirstResponder: contentView", "orderFrontRegardless", "canBecomeKeyWindow",
                                      "makeKeyWindow"}));
  // Placement comes after showing: the frame move is the last message sent.
  EXPECT_EQ(state->messages.back(), "setFrameTopLeftPoint: (1500, 1050)");

  // A failing rectangle lookup is logged as a warning. The panel is still shown; only the
  // placement falls back.
  ui.screen->set_tray_rect_error("icon gone");
  ui.on_main([&] { panel::show_panel(ui.app()); });
  ui.screen->set_tray_rect_error(std::nullopt);
  ui.screen->set_tray_rect(ui::Rect{ui::PhysicalPosition{1000, 0}, ui::PhysicalSize{20, 20}});
  ui.on_main([&] { panel::show_panel(ui.app()); });
  // The icon spans x 1000..1020 and y 0..20. Centring the 400-point panel gives x = 1010 - 200 =
  // 810. Its top edge is 6 points above the icon's bottom, 20 - 6 = 14, which becomes y = 1080 -
  // 14 = 1066.
  EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{810, 1066}));
  // One DEBUG line from the first show, when no rectangle was known yet, and one WARN line from
  // the failed lookup. The successful third show logs nothing.
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{
                                "[tavlin_desktop_lib::panel][DEBUG] position_panel_from_tray: tray rect not available yet",
                                "[tavlin_desktop_lib::panel][WARN] position_panel_from_tray: failed to get tray rect: "
                                "icon gone",
                            }));
}

TEST(PanelDelegate, ResigningKeyHidesThePanel) {
  UiApp ui;
  ui.on_main([&] {
    panel::show_panel(ui.app());
    ASSERT_TRUE(ui.screen->window("main")->visible);
    ui.screen->resign_key("main");
  });
  // The delegate's resign-key callback hides the panel, and orderOut: nil is the last message
  // sent.
  EXPECT_FALSE(ui.screen->window("main")->visible);
  EXPECT_EQ(ui.screen->window("main")->messages.back(), "orderOut: nil");
}

TEST(PanelDelegate, SlotsAreTakenDuringTheCallAndPutBack) {
  auto handler = panel::TavlinPanelEventHandler::create();
  int outer = 0;
  int replacement = 0;
  handler->set_window_did_resign_key([&](const appkit::Notification& n) {
    ++outer;
    // The outer callback has taken itself out of the slot, so this nested call finds the slot
    // empty and does nothing.
    handler->windowDidResignKey(n);  // re-entrant: the slot is empty now
    // This replacement is stored while the outer callback runs. Putting the outer callback back
    // afterwards releases it, so it never runs.
    handler->set_window_did_resign_key([&](const appkit::Notification&) { ++replacement; });
  });
  handler->windowDidResignKey({"NSWindowDidResignKeyNotification"});
  // The second notification runs the original callback again: outer reaches 2 and replacement
  // stays 0.
  handler->windowDidResignKey({"NSWindowDidResignKeyNotification"});
  EXPECT_EQ(outer, 2);
  EXPECT_EQ(replacement, 0);

  // Empty slots do nothing; each mouse selector reaches its own slot.
  std::vector<std::string> seen;
  // No mouse-moved callback is set, so the event is dropped.
  handler->mouseEvent({appkit::MouseKind::Moved, 1, 2});
  handler->set_mouse_entered([&](const appkit::MouseEvent&) { seen.push_back("entered"); });
  handler->set_cursor_update([&](const appkit::MouseEvent&) { seen.push_back("cursor"); });
  handler->mouseEvent({appkit::MouseKind::CursorUpdate, 0, 0});
  handler->mouseEvent({appkit::MouseKind::Entered, 0, 0});
  // The exited slot is empty, so only the cursor and entered callbacks appear, in the order their
  // events arrived.
  handler->mouseEvent({appkit::MouseKind::Exited, 0, 0});
  EXPECT_EQ(seen, (std::vector<std::string>{"cursor", "entered"}));
}

namespace {

// A delegate the window had before the panel, answering only the resign-key selector.
class OldDelegate : public appkit::WindowDelegate {
 public:
  // Answers only the resign-key selector, so the screen never dispatches mouse events to this
  // delegate.
  bool respondsToSelector(std::string_view selector) const override { return selector == "windowDidResignKey:"; }
  void windowDidResignKey(const appkit::Notification&) override { ++resigned; }
  void mouseEvent(const appkit::MouseEvent&) override { ++mouse; }
  int resigned = 0;
  int mouse = 0;
};

}  // namespace

TEST(PanelDelegate, MouseEventsReachOnlyADelegateThatRespondsAndToWindowPutsTheOldOneBack) {
  UiApp ui;
  auto old = std::make_shared<OldDelegate>();
  ui.on_main([&] {
    auto object = (*panel::main_window(ui.app())->native_window());
    // Installed before init so that from_window saves it as the previous delegate.
    object->setDelegate(old);
    ASSERT_TRUE(panel::init(ui.app()));
    auto wrapper = *panel::find_panel(ui.app());
    ui.screen->resign_key("main");
    // The panel's handler replaced the old delegate, so the resign-key notification does not reach
    // the old one.
    EXPECT_EQ(old->resigned, 0);  // the panel's handler has replaced it

    // Passing null restores the delegate saved at conversion.
    wrapper->set_event_handler(nullptr);  // back to the saved delegate
    EXPECT_EQ(object->delegate(), old);
    ui.screen->mouse_event("main", {appkit::MouseKind::Entered, 0, 0});
    ui.screen->resign_key("main");
    // Entered was not forwarded because the old delegate does not respond to mouse selectors.
    // Resign-key was forwarded.
    EXPECT_EQ(old->mouse, 0);
    EXPECT_EQ(old->resigned, 1);

    // to_window turns the panel back into a plain window and removes it from the registry. A
    // second call finds nothing to return.
    auto window = wrapper->to_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->label(), "main");
    EXPECT_FALSE(panel::find_panel(ui.app()));
    EXPECT_FALSE(wrapper->to_window());
  });
  auto state = ui.screen->window("main");
  EXPECT_EQ(state->class_name, "NSWindow");
  // Reverting ends with the restored delegate, release-when-closed set back to YES, and the
  // NSWindow class put back on the object.
  std::vector<std::string> tail(state->messages.end() - 3, state->messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"setDelegate: delegate", "setReleasedWhenClosed: YES",
                                            "object_setClass: NSWindow"}));
}

TEST(PanelDelegate, ClearingTheHandlerWithoutASavedDelegateDoesNothing) {
  UiApp ui;
  ui.on_main([&] {
    auto object = (*panel::main_window(ui.app())->native_window());
    // Calling from_window directly installs no handler, and this window had no delegate to save.
    auto made = panel::TavlinPanel::from_window(ui.app(), panel::main_window(ui.app()), "main");
    ASSERT_TRUE(made);
    auto before = messages(ui).size();
    (*made)->set_event_handler(nullptr);
    // With no saved delegate, clearing the handler sends no message.
    EXPECT_EQ(messages(ui).size(), before);
    // A window without a delegate saves none, so clearing keeps the installed handler.
    (*made)->set_event_handler(panel::TavlinPanelEventHandler::create());
    (*made)->set_event_handler(nullptr);
    // Clearing again keeps the installed handler, because there is nothing to restore.
    EXPECT_TRUE(object->delegate());
  });
}

// --- commands

TEST(PanelCommands, ResizeToClampsTheHeightAndPlacesThePanel) {
  struct Row {
    tavlin_shell::Json height;
    double expected;
  };
  // The screen (1920 x 1080, no bars) less its 48-point margin is lower than the 1400-point bound.
  const std::vector<Row> rows = {{50, 120}, {2000, 1032}, {120, 120}, {1400, 1032}, {637.5, 637.5}, {300, 300}};
  UiApp ui;
  ui.on_main([&] { ASSERT_TRUE(tray::create(ui.app())); });
  ui.screen->set_tray_rect(ui::Rect{ui::PhysicalPosition{1000, 0}, ui::PhysicalSize{20, 20}});
  ui.on_main([&] { ASSERT_TRUE(panel::init(ui.app())); });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.height.dump());
    auto answer = ui.invoke("resize_to", {{"height", row.height}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    // Only the height changes; the width stays 400.
    EXPECT_EQ(ui.screen->window("main")->size, (ui::LogicalSize{400, row.expected}));
  }
  // Every resize re-places the panel under the icon at (810, 1066), the same result as show_panel.
  EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{810, 1066}));
}

TEST(PanelCommands, ResizeToRefusesAStringHeightAndKeepsTheSize) {
  UiApp ui;
  auto answer = ui.invoke("resize_to", {{"height", "300"}});
  ASSERT_FALSE(answer);
  // Argument decoding refuses a string height and does not convert it to a number.
  EXPECT_EQ(answer.error(), "invalid args `height` for command `resize_to`: invalid type: string \"300\", expected f64");
  auto missing = ui.invoke("resize_to");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "invalid args `height` for command `resize_to`: command resize_to missing required key height");
  // Both refused calls leave the starting size of 400 x 500 in place.
  EXPECT_EQ(ui.screen->window("main")->size, (ui::LogicalSize{400, 500}));
}

TEST(PanelCommands, WithoutPanelOrWindowTheCommandsAnswerNullAndDoNothing) {
  UiApp ui;
  // Before any panel: resize still resizes the window, hide_panel sends nothing.
  EXPECT_EQ(*ui.invoke("resize_to", {{"height", 300}}), nullptr);
  EXPECT_EQ(*ui.invoke("hide_panel"), nullptr);
  EXPECT_EQ(*ui.invoke("open_devtools"), nullptr);
  EXPECT_EQ(ui.screen->window("main")->size, (ui::LogicalSize{400, 300}));
  EXPECT_TRUE(messages(ui).empty());

  EXPECT_EQ(*ui.invoke("init_panel"), nullptr);
  EXPECT_EQ(*ui.invoke("init_panel"), nullptr);
  auto sent = messages(ui);
  // Two init_panel calls convert the window only once.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "object_setClass: TavlinPanel"), 1);
  ui.on_main([&] { (*panel::find_panel(ui.app()))->show_and_make_key(); });
  // hide_panel hides a panel that was made key and shown.
  EXPECT_EQ(*ui.invoke("hide_panel"), nullptr);
  EXPECT_FALSE(ui.screen->window("main")->visible);

  ui.screen->remove_window("main");
  // Once window "main" is gone, resize_to still answers null and does nothing.
  EXPECT_EQ(*ui.invoke("resize_to", {{"height", 300}}), nullptr);
  EXPECT_EQ(ui.recorder.records().size(), 0u);
}

TEST(PanelCommands, GetLogPathNamesTheLogFileOrAnswersTheResolutionError) {
  UiApp ui;
  // The logging facility made the directory at start; naming the file must not make it again.
  std::filesystem::remove_all(ui.home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop");
  auto path = ui.invoke("get_log_path");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (ui.home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log").string());
  EXPECT_EQ(*ui.invoke("get_log_path"), *path);
  EXPECT_FALSE(std::filesystem::exists(ui.home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop"));

  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  // With both HOME and XDG_STATE_HOME unset, the log path cannot be resolved, and the command
  // answers with the resolution error.
  auto failed = ui.invoke("get_log_path");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown path: the home directory cannot be determined (HOME is not set)");
}
