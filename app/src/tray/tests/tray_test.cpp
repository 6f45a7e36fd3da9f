// The tray icon: its menu, the stored log level, each menu item and the icon click.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "panel/panel.hpp"
#include "panel/tests/ui_test_app.hpp"
#include "tavlin_shell/log.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
namespace ui = tavlin_shell::ui;
namespace tlog = tavlin_shell::log;
using tavlin_shell::Json;
using ui::headless::TrayStep;
using ui::headless::WindowState;

namespace {

// Writes the raw text, so tests can also lay down malformed or non-object files.
void write_settings(UiApp& ui, const std::string& text) {
  fs::create_directories(ui.home.data_dir());
  std::ofstream(ui.home.data_dir() / "settings.json") << text;
}

Json read_settings(UiApp& ui) {
  std::ifstream in(ui.home.data_dir() / "settings.json");
  return Json::parse(in);
}

// Every check item's mark, in menu order.
std::vector<std::pair<std::string, bool>> marks(UiApp& ui) {
  // Only submenu children are searched, since every check item lives under Debug Level.
  std::vector<std::pair<std::string, bool>> out;
  auto icon = ui.screen->tray_icon("tray");
  for (const auto& entry : icon->menu.entries) {
    for (const auto& child : entry.children) {
      if (child.kind == ui::MenuEntry::Kind::Check) out.emplace_back(child.id, child.checked);
    }
  }
  return out;
}

// The expected marks: exactly id checked, in the same order as the level items.
std::vector<std::pair<std::string, bool>> only(const std::string& id) {
  std::vector<std::pair<std::string, bool>> out;
  for (const char* item : {"log_error", "log_warn", "log_info", "log_debug", "log_trace"}) {
    // item is a C string compared with a std::string, so the contents are compared, not the
    // pointers.
    out.emplace_back(item, item == id);
  }
  return out;
}

// tray::create runs on the main loop; an ASSERT failure there ends only the lambda, not the test.
void create(UiApp& ui) {
  ui.on_main([&] {
    auto made = tray::create(ui.app());
    ASSERT_TRUE(made) << made.error();
  });
}

// Flattens each record to "kind name payload", with the payload as JSON text.
std::vector<std::string> events(UiApp& ui) {
  std::vector<std::string> out;
  for (const auto& r : ui.recorder.records()) out.push_back(r.kind + " " + r.name + " " + r.payload.dump());
  return out;
}

}  // namespace

TEST(TrayCreate, BuildsTheIconAndItsMenu) {
  UiApp ui;
  create(ui);
  auto icon = ui.screen->tray_icon("tray");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Tavlin");
  EXPECT_TRUE(icon->icon_as_template);
  // A left click does not open the menu; it toggles the panel instead, as the TrayClick tests
  // show.
  EXPECT_FALSE(icon->menu_on_left_click);
  EXPECT_EQ(icon->icon.file, ui.resources() / "icons" / "tray-icon.png");

  // "kind id text [enabled]" per entry, submenu children indented.
  std::vector<std::string> shown;
  // Indexes names by the enum's value, so they follow the order of MenuEntry::Kind; separators
  // print two spaces because their id and text are empty.
  auto describe = [](const ui::MenuEntry& e) {
    const char* kinds[] = {"item", "check", "separator", "submenu"};
    return std::string(kinds[static_cast<int>(e.kind)]) + " " + e.id + " " + e.text + (e.enabled ? "" : " disabled");
  };
  for (const auto& entry : icon->menu.entries) {
    shown.push_back(describe(entry));
    for (const auto& child : entry.children) shown.push_back("  " + describe(child));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "item show Show Tavlin",
                       "item settings Settings",
                       "separator  ",
                       "item start Start tunnel\u2026",
                       "item stop Stop tunnel",
                       "item inspector Open inspector",
                       "separator  ",
                       "submenu  Debug Level",
                       "  check log_error Error",
                       "  check log_warn Warn",
                       "  check log_info Info",
                       "  check log_debug Debug",
                       "  check log_trace Trace",
                       "  separator  ",
                       "  item copy_log_path Copy Log Path",
                       "separator  ",
                       "item about About Tavlin",
                       "item quit Quit Tavlin",
                   }));
  // Without a settings file the error level is the one checked.
  EXPECT_EQ(marks(ui), only("log_error"));
}

TEST(TrayCreate, TheStoredLevelSelectsOnlyAnExactLowerCaseName) {
  // Only an exact lower-case name other than error selects a level; wrong case, padding,
  // non-strings, null, a missing key and text that is not JSON all fall back to error.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "log_error"},  // no file
      {R"({"theme":"dark"})", "log_error"},
      {R"({"logLevel":"Warn"})", "log_error"},
      {R"({"logLevel":" warn"})", "log_error"},
      {R"({"logLevel":3})", "log_error"},
      {R"({"logLevel":null})", "log_error"},
      {R"({"logLevel":"error"})", "log_error"},
      {"not json", "log_error"},
      {R"({"logLevel":"warn"})", "log_warn"},
      {R"({"logLevel":"info"})", "log_info"},
      {R"({"logLevel":"debug"})", "log_debug"},
      {R"({"logLevel":"trace"})", "log_trace"},
  };
  const std::map<std::string, tlog::Level> levels = {{"log_error", tlog::Level::Error},
                                                    {"log_warn", tlog::Level::Warn},
                                                    {"log_info", tlog::Level::Info},
                                                    {"log_debug", tlog::Level::Debug},
                                                    {"log_trace", tlog::Level::Trace}};
  for (const auto& [settings, checked] : rows) {
    SCOPED_TRACE(settings);
    // Settings are written before the application starts, through the UiApp setup callback.
    UiApp ui([settings = settings](UiApp& u) {
      if (!settings.empty()) write_settings(u, settings);
    });
    create(ui);
    // create sets the process-wide maximum level, which is read back here.
    EXPECT_EQ(tlog::max_level(), levels.at(checked));
    EXPECT_EQ(marks(ui), only(checked));
  }
}

TEST(TrayCreate, AnswersTheFirstFailureAndStillAppliesTheLevel) {
  // Each step makes the headless tray fail at one point, with a text the result must carry
  // unchanged.
  const std::vector<std::pair<TrayStep, std::string>> steps = {
      {TrayStep::LoadImage, "bad image"}, {TrayStep::Item, "no item"},    {TrayStep::CheckItem, "no check"},
      {TrayStep::Separator, "no line"},   {TrayStep::Submenu, "no sub"},  {TrayStep::Menu, "no menu"},
      {TrayStep::CreateIcon, "no icon"},
  };
  for (const auto& [step, text] : steps) {
    SCOPED_TRACE(text);
    UiApp ui([](UiApp& u) { write_settings(u, R"({"logLevel":"debug"})"); });
    ui.screen->set_tray_failure(step, text);
    ui.on_main([&, text = text] {
      auto made = tray::create(ui.app());
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), text);
    });
    // No icon exists after any failure, since the icon is created last.
    EXPECT_FALSE(ui.screen->tray_icon("tray"));
    // A LoadImage failure ends create before the stored level is read, so the level stays as it
    // was; every later step fails after debug is applied.
    EXPECT_EQ(tlog::max_level(), step == TrayStep::LoadImage ? tlog::Level::Trace : tlog::Level::Debug);
  }

  // Without the icon file, image loading fails with a message that begins with this prefix.
  UiApp missing([](UiApp& u) { fs::remove(u.resources() / "icons" / "tray-icon.png"); });
  missing.on_main([&] {
    auto made = tray::create(missing.app());
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("failed to open image ")) << made.error();
  });
}

TEST(TrayMenu, ChoosingALevelStoresItAppliesItAndLeavesOnlyItsMark) {
  UiApp ui([](UiApp& u) { write_settings(u, R"({"theme":"dark","logLevel":"trace"})"); });
  create(ui);
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "log_debug"); });
  EXPECT_EQ(tlog::max_level(), tlog::Level::Debug);
  EXPECT_EQ(marks(ui), only("log_debug"));
  // Other keys are kept; only logLevel is rewritten.
  EXPECT_EQ(read_settings(ui), Json::parse(R"({"theme":"dark","logLevel":"debug"})"));

  // The platform may have cleared the mark on the click; choosing again puts it back.
  ui.on_main([&] {
    auto* tray = ui.app().find_facility<ui::Tray>();
    // Clears the mark by hand to stand in for the platform toggling it on the click.
    ASSERT_TRUE(tray->icon("tray")->set_checked("log_debug", false));
    ui.screen->choose_menu_item("tray", "log_debug");
  });
  EXPECT_EQ(marks(ui), only("log_debug"));
}

TEST(TrayMenu, ALevelIsAppliedEvenWhenTheStoreCannotBeOpened) {
  // Valid JSON but not an object, so the settings store cannot be opened.
  UiApp ui([](UiApp& u) { write_settings(u, "[1, 2]"); });
  create(ui);
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "log_info"); });
  // The level and marks are applied even though nothing could be saved.
  EXPECT_EQ(tlog::max_level(), tlog::Level::Info);
  EXPECT_EQ(marks(ui), only("log_info"));
  EXPECT_EQ(read_settings(ui), Json::parse("[1, 2]"));  // the user's file is left alone
}

// A failure the menu cannot answer is still written down where it is dropped.
TEST(TrayMenu, FailuresOfTheItemsAreLogged) {
  struct Row {
    const char* item;
    std::function<void(UiApp&)> break_it;
    std::string line;
  };
  // Each row breaks one item's dependency after create, so the failure only shows when the item is
  // chosen.
  const Row rows[] = {
      {"log_warn",
       [](UiApp& u) {
         // The store is open (the level was read); its directory is gone and a file is in its place.
         fs::remove_all(u.home.data_dir());
         // A file in the data directory's place makes saving fail.
         std::ofstream(u.home.data_dir()) << "not a directory";
       },
       "[tavlin_desktop_lib::tray][WARN] failed to save the log level: failed to save store file "},
      {"copy_log_path", [](UiApp& u) { u.screen->set_clipboard_error("no clipboard owner"); },
       "[tavlin_desktop_lib::tray][WARN] failed to copy the log path: no clipboard owner"},
      {"stop", [](UiApp& u) { u.app().state<tunnel::TunnelState>().value.lock().poison(); },
       "[tavlin_desktop_lib::tray][WARN] failed to stop the tunnel: poisoned lock: another task failed inside"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    UiApp ui([](UiApp& u) { write_settings(u, R"({"logLevel":"trace"})"); });
    create(ui);
    row.break_it(ui);
    // Cleared after setup so that only the chosen item's line is counted.
    ui.log.clear();
    ui.on_main([&] { ui.screen->choose_menu_item("tray", row.item); });
    auto lines = ui.log.lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // Only the prefix is compared because the save error continues with text this test does not
    // fix.
    EXPECT_TRUE(lines[0].starts_with(row.line)) << lines[0];
  }
}

TEST(TrayMenu, ItemsThatShowThePanelNavigateThePage) {
  // about navigates to settings and then emits tray:about; start only shows the overview.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"show", {"event tray:navigate \"overview\""}},
      {"start", {"event tray:navigate \"overview\""}},
      {"settings", {"event tray:navigate \"settings\""}},
      {"about", {"event tray:navigate \"settings\"", "event tray:about null"}},
  };
  for (const auto& [item, expected] : rows) {
    SCOPED_TRACE(item);
    UiApp ui;
    create(ui);
    ui.on_main([&, item = item] { ui.screen->choose_menu_item("tray", item); });
    EXPECT_EQ(events(ui), expected);
    EXPECT_TRUE(ui.screen->window("main")->visible);
    // The class name shows that the main window was made into the panel.
    EXPECT_EQ(ui.screen->window("main")->class_name, "TavlinPanel");
  }
}

// With no tunnel running, stop does nothing visible; an unknown id matches no level item and falls
// through.
TEST(TrayMenu, StopAndUnknownItemsShowNothingAndEmitNothing) {
  UiApp ui;
  create(ui);
  ui.on_main([&] {
    ui.screen->choose_menu_item("tray", "stop");
    ui.screen->choose_menu_item("tray", "no_such_item");
  });
  EXPECT_TRUE(events(ui).empty());
  // No messages means the panel window was not touched at all.
  EXPECT_TRUE(ui.screen->window("main")->messages.empty());
  EXPECT_FALSE(ui.app().state<tunnel::TunnelState>().running());
}

// Three choices: no stored address gives the default port 4040, a stored one is used, and a
// poisoned lock falls back to the default.
TEST(TrayMenu, OpenInspectorOpensTheStoredOrDefaultAddress) {
  UiApp ui;
  create(ui);
  auto& inspector = ui.app().state<tunnel::InspectorUrl>();
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "inspector"); });
  *inspector.url.lock() = "http://127.0.0.1:4041";
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "inspector"); });
  inspector.url.lock().poison();
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "inspector"); });
  EXPECT_EQ(events(ui), (std::vector<std::string>{"open_url http://127.0.0.1:4040 null",
                                                  "open_url http://127.0.0.1:4041 null",
                                                  "open_url http://127.0.0.1:4040 null"}));
  // Opening the inspector leaves the panel hidden.
  EXPECT_FALSE(ui.screen->window("main")->visible);

  // Trace so that the warning is written to the log.
  tlog::set_max_level(tlog::Level::Trace);
  ui.backend().set_opener_failure("no browser");
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "inspector"); });
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{
                                "[tavlin_desktop_lib::tray][WARN] failed to open inspector: no browser"}));
}

// The stored address comes from the client's ready line: the menu item and the page's
// `open_inspector` hand only http and https addresses to the desktop's default handler.
TEST(TrayMenu, OpenInspectorOpensOnlyWebAddresses) {
  struct Row { std::string stored; bool opened; };
  // The scheme check accepts upper case; the other schemes, a bare path and an empty address are
  // refused.
  const Row rows[] = {
      {"https://inspect.example.dev/x?y=1", true},
      {"HTTP://127.0.0.1:4041", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://127.0.0.1/", false},
      {"/etc/passwd", false},
      {"", false},
  };
  UiApp ui;
  create(ui);
  tlog::set_max_level(tlog::Level::Trace);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    // One application serves every row, so the recorder and the log are cleared each time.
    ui.recorder.clear();
    ui.log.clear();
    *ui.app().state<tunnel::InspectorUrl>().url.lock() = row.stored;
    ui.on_main([&] { ui.screen->choose_menu_item("tray", "inspector"); });
    // The page's command applies the same check as the menu item.
    auto answer = ui.invoke("open_inspector");
    const std::string refused = "not an http or https address: " + row.stored;
    if (row.opened) {
      // Two open_url events: one from the menu item and one from the command.
      EXPECT_EQ(events(ui), std::vector<std::string>(2, "open_url " + row.stored + " null"));
      EXPECT_TRUE(ui.log.lines().empty());
      ASSERT_TRUE(answer) << answer.error();
    } else {
      EXPECT_TRUE(events(ui).empty());
      EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{
                                    "[tavlin_desktop_lib::tray][WARN] failed to open inspector: " + refused}));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), refused);
    }
  }
}

TEST(TrayMenu, CopyLogPathPutsTheLogPathOnTheClipboard) {
  {
    UiApp ui;
    create(ui);
    ui.on_main([&] { ui.screen->choose_menu_item("tray", "copy_log_path"); });
    // The clipboard holds exactly what the get_log_path command answers.
    EXPECT_EQ(ui.screen->clipboard_text(), ui.invoke("get_log_path")->get<std::string>());
  }
  // One application at a time: both main loops would share the process's one default context.
  UiApp homeless;
  create(homeless);
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  tlog::set_max_level(tlog::Level::Trace);
  // HOME and XDG_STATE_HOME were unset just above, so no log path is found and the item returns
  // without touching the clipboard or logging.
  homeless.on_main([&] { homeless.screen->choose_menu_item("tray", "copy_log_path"); });
  EXPECT_FALSE(homeless.screen->clipboard_text());
  EXPECT_TRUE(homeless.log.lines().empty());
}

TEST(TrayMenu, QuitEndsTheProcessWithStatusZero) {
  UiApp ui;
  create(ui);
  ui.on_main([&] { ui.screen->choose_menu_item("tray", "quit"); });
  // Waits up to ten seconds for the process to end.
  EXPECT_EQ(ui.exit_code(std::chrono::seconds(10)), 0);
}

TEST(TrayClick, AReleaseTogglesThePanelUnderTheClickedRectangle) {
  UiApp ui;
  // One monitor at scale 2, and a main window of 800 by 1000 physical pixels, also at scale 2.
  ui.screen->set_monitors({ui::Monitor{"m", {{0, 0}, {3600, 1800}}, {{0, 0}, {3600, 1800}}, 2}}, 0);
  ui.screen->update_window("main", [](WindowState& s) {
    s.outer_size = ui::PhysicalSize{800, 1000};
    s.scale_factor = 2;
  });
  create(ui);
  ui::TrayIconEvent press;
  press.button_state = ui::ButtonState::Down;
  // The icon's rectangle, passed on to the panel placement when the release arrives.
  press.rect = ui::Rect{ui::PhysicalPosition{2000, 0}, ui::PhysicalSize{44, 48}};
  ui::TrayIconEvent release = press;
  release.button_state = ui::ButtonState::Up;
  ui::TrayIconEvent enter = release;
  enter.kind = ui::TrayIconEvent::Kind::Enter;

  // A press and an Enter event are both ignored: only a Click with the button up counts.
  ui.on_main([&] {
    ui.screen->click_tray("tray", press);
    ui.screen->click_tray("tray", enter);
  });
  EXPECT_TRUE(ui.screen->window("main")->messages.empty());  // not even converted

  ui.on_main([&] { ui.screen->click_tray("tray", release); });
  auto shown = ui.screen->window("main");
  EXPECT_TRUE(shown->visible);
  EXPECT_TRUE(shown->key);
  EXPECT_EQ(shown->frame_top_left, (ui::LogicalPosition{811, 882}));

  // A right-button release also toggles, and here it hides the panel the left release showed.
  release.button = ui::MouseButton::Right;
  ui.on_main([&] { ui.screen->click_tray("tray", release); });
  EXPECT_FALSE(ui.screen->window("main")->visible);
  // Clicks emit no events to the page.
  EXPECT_TRUE(events(ui).empty());
}

TEST(TrayClick, APanelThatCannotBeMadeIsLogged) {
  UiApp ui;
  create(ui);
  // Error level still lets the ERROR lines through.
  tlog::set_max_level(tlog::Level::Error);
  // With no main window, find_or_init fails; the window added back then fails to give its native
  // handle.
  ui.screen->remove_window("main");
  ui::TrayIconEvent release;
  ui.on_main([&] { ui.screen->click_tray("tray", release); });
  ui.screen->add_window("main");
  ui.screen->update_window("main", [](WindowState& s) { s.native_window_error = "Unavailable"; });
  ui.on_main([&] { ui.screen->click_tray("tray", release); });
  EXPECT_EQ(ui.log.lines(), (std::vector<std::string>{
                                "[tavlin_desktop_lib::tray][ERROR] Panel missing after init: panel not found: main",
                                "[tavlin_desktop_lib::tray][ERROR] Failed to init panel: Failed to get NSWindow: "
                                "Unavailable",
                            }));
}
