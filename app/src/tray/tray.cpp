#include "tray/tray.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "log_path/log_path.hpp"
#include "panel/panel.hpp"
#include "tavlin_shell/instance.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/events.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/store.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/web_page.hpp"

namespace tavlin_desktop_lib::tray {

namespace ui = tavlin_shell::ui;
namespace log = tavlin_shell::log;
using tavlin_shell::App;
using tavlin_shell::Json;
using tavlin_base::Result;

namespace {

struct LevelItem {
  const char* id;
  log::Level level;
  const char* name;  // stored under logLevel
};

constexpr std::array<LevelItem, 5> kLevelItems{{
    {"log_error", log::Level::Error, "error"},
    {"log_warn", log::Level::Warn, "warn"},
    {"log_info", log::Level::Info, "info"},
    {"log_debug", log::Level::Debug, "debug"},
    {"log_trace", log::Level::Trace, "trace"},
}};

std::optional<log::Level> level_of(std::string_view item_id) {
  for (const LevelItem& item : kLevelItems) {
    if (item_id == item.id) return item.level;
  }
  return std::nullopt;
}

// The process's key-value stores, shared with the page's store commands; null when they cannot
// be opened (no store facility, or no data directory).
tavlin_shell::store::Stores* stores(App& app) {
  auto* facility = app.find_facility<tavlin_shell::platform::StoreFacility>();
  if (facility == nullptr) return nullptr;
  Result<tavlin_shell::store::Stores*> opened = facility->stores();
  return opened ? *opened : nullptr;
}

log::Level stored_level(App& app) {
  tavlin_shell::store::Stores* all = stores(app);
  if (all == nullptr) return log::Level::Error;
  Result<std::shared_ptr<tavlin_shell::store::Store>> store = all->open(kSettingsFile);
  if (!store) return log::Level::Error;
  std::optional<Json> value = (*store)->get(kLogLevelKey);
  // "error" itself, any other text and any other JSON value all give error.
  if (!value || !value->is_string()) return log::Level::Error;
  const std::string& text = value->get_ref<const std::string&>();
  for (const LevelItem& item : kLevelItems) {
    if (text == item.name) return item.level;
  }
  return log::Level::Error;
}

void choose_level(App& app, ui::TrayIcon& icon, const LevelItem& chosen) {
  if (tavlin_shell::store::Stores* all = stores(app)) {
    if (Result<std::shared_ptr<tavlin_shell::store::Store>> store = all->open(kSettingsFile)) {
      (*store)->set(kLogLevelKey, chosen.name);
      if (Result<void> saved = (*store)->save(); !saved) log::warn(kLogTarget, "failed to save the log level: " + saved.error());
    }
  }
  log::set_max_level(chosen.level);
  // Every mark is set again: the platform may have toggled the clicked one by itself.
  for (const LevelItem& item : kLevelItems) {
    if (Result<void> marked = icon.set_checked(item.id, item.level == chosen.level); !marked)
      log::warn(kLogTarget, "failed to mark the level " + std::string(item.name) + ": " + marked.error());
  }
}

void open_inspector_url(App& app) {
  std::string url = tunnel::kDefaultInspector;
  if (auto* state = app.try_state<tunnel::InspectorUrl>()) {
    auto guard = state->url.lock();
    if (!guard.poisoned() && *guard) url = **guard;
  }
  Result<void> opened = tunnel::open_web_page(app, url);
  if (!opened) log::warn(kLogTarget, "failed to open inspector: " + opened.error());
}

void copy_log_path(App& app) {
  Result<std::filesystem::path> path = log_path::for_app(app);
  if (!path) return;
  auto* clipboard = app.find_facility<ui::Clipboard>();
  Result<void> copied = clipboard != nullptr ? clipboard->write_text(log_path::to_text(*path))
                                             : tavlin_base::fail("the clipboard facility is not registered");
  if (!copied) log::warn(kLogTarget, "failed to copy the log path: " + copied.error());
}

void show_on(App& app, const char* view) {
  panel::show_panel(app);
  app.emit("tray:navigate", view);
}

// The page hears an event only once it listens, a moment after the panel first shows: the line
// waits for its listener, looked for this often, this many times.
constexpr auto kListenerCheck = std::chrono::milliseconds(100);
constexpr int kListenerChecks = 600;

void say_on_the_page(App& app, std::string line, int checks_left) {
  auto* listeners = app.find_facility<tavlin_shell::platform::EventListeners>();
  if (listeners == nullptr || checks_left == 0) return;
  if (listeners->listened(kStatusEvent)) {
    app.emit(kStatusEvent, line);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(app.runtime().context(), kListenerCheck);
  timer->async_wait([&app, timer, line = std::move(line), checks_left](const asio::error_code& error) mutable {
    if (!error) say_on_the_page(app, std::move(line), checks_left - 1);
  });
}

// With no tray the panel is the only way in: it opens at once and says how to reach it again.
void show_without_tray(App& app) {
  log::warn(kLogTarget, "no tray on this desktop: showing the panel");
  show_on(app, "overview");
  say_on_the_page(app, kNoTrayText, kListenerChecks);
}

void on_menu_event(App& app, ui::TrayIcon& icon, const ui::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "show" || id == "start") {
    show_on(app, "overview");
  } else if (id == "settings") {
    show_on(app, "settings");
  } else if (id == "about") {
    show_on(app, "settings");
    app.emit("tray:about", nullptr);
  } else if (id == "stop") {
    if (auto* state = app.try_state<tunnel::TunnelState>()) {
      if (Result<void> stopped = tunnel::stop_tunnel(*state); !stopped)
        log::warn(kLogTarget, "failed to stop the tunnel: " + stopped.error());
    }
  } else if (id == "inspector") {
    open_inspector_url(app);
  } else if (id == "copy_log_path") {
    copy_log_path(app);
  } else if (id == "quit") {
    app.exit(0);
  } else {
    for (const LevelItem& item : kLevelItems) {
      if (id == item.id) choose_level(app, icon, item);
    }
  }
}

void on_icon_event(App& app, const ui::TrayIconEvent& event) {
  // Only a released button counts, whichever button it was.
  if (event.kind != ui::TrayIconEvent::Kind::Click || event.button_state != ui::ButtonState::Up) return;
  Result<std::shared_ptr<ui::Panel>> panel = panel::find_or_init(app, kLogTarget);
  if (!panel) return;
  if ((*panel)->is_visible()) {
    (*panel)->hide();
    return;
  }
  (*panel)->show_and_make_key();
  panel::position_panel_at_tray_icon(app, event.rect.position, event.rect.size);
}

// The menu in order; `Submenu` marks where "Debug Level" goes among the top entries.
struct MenuRow {
  enum Kind { Item, Check, Separator, Submenu } kind;
  bool in_debug_level;
  const char* id;
  const char* text;
};

constexpr std::array<MenuRow, 18> kMenuRows{{
    {MenuRow::Item, false, "show", "Show Tavlin"},
    {MenuRow::Item, false, "settings", "Settings"},
    {MenuRow::Separator, false, "", ""},
    {MenuRow::Item, false, "start", "Start tunnel\u2026"},
    {MenuRow::Item, false, "stop", "Stop tunnel"},
    {MenuRow::Item, false, "inspector", "Open inspector"},
    {MenuRow::Separator, false, "", ""},
    {MenuRow::Submenu, false, "", "Debug Level"},
    {MenuRow::Check, true, "log_error", "Error"},
    {MenuRow::Check, true, "log_warn", "Warn"},
    {MenuRow::Check, true, "log_info", "Info"},
    {MenuRow::Check, true, "log_debug", "Debug"},
    {MenuRow::Check, true, "log_trace", "Trace"},
    {MenuRow::Separator, true, "", ""},
    {MenuRow::Item, true, "copy_log_path", "Copy Log Path"},
    {MenuRow::Separator, false, "", ""},
    {MenuRow::Item, false, "about", "About Tavlin"},
    {MenuRow::Item, false, "quit", "Quit Tavlin"},
}};

// Items first, in menu order, then the submenu, then the menu; the first failure ends it.
Result<ui::Menu> build_menu(ui::Tray& tray, log::Level level) {
  std::vector<ui::MenuEntry> top;
  std::vector<ui::MenuEntry> debug_level;
  std::size_t submenu_at = 0;
  for (const MenuRow& row : kMenuRows) {
    if (row.kind == MenuRow::Submenu) {
      submenu_at = top.size();
      continue;
    }
    Result<ui::MenuEntry> entry = tavlin_base::fail("");
    if (row.kind == MenuRow::Item) {
      entry = tray.item(row.id, row.text, true);
    } else if (row.kind == MenuRow::Separator) {
      entry = tray.separator();
    } else {
      entry = tray.check_item(row.id, row.text, true, level_of(row.id) == level);
    }
    if (!entry) return tavlin_base::fail(entry.error());
    (row.in_debug_level ? debug_level : top).push_back(std::move(*entry));
  }
  Result<ui::MenuEntry> submenu = tray.submenu("Debug Level", true, std::move(debug_level));
  if (!submenu) return tavlin_base::fail(submenu.error());
  top.insert(top.begin() + static_cast<std::ptrdiff_t>(submenu_at), std::move(*submenu));
  return tray.menu(std::move(top));
}

}  // namespace

Result<void> create(App& app) {
  // A later launch of the application in this session hands over to this one: it shows the panel
  // as "Show Tavlin" does. Written before the stored level applies, so that it is always seen.
  if (Result<void> handed = tavlin_shell::instance::on_activate([&app] { show_on(app, "overview"); }); !handed)
    log::warn(kLogTarget, "a later launch starts another instance: " + handed.error());

  Result<std::filesystem::path> resources = app.resource_dir();
  if (!resources) return tavlin_base::fail(resources.error());
  std::filesystem::path icon_file = *resources / "icons" / "tray-icon.png";
  auto* tray = app.find_facility<ui::Tray>();
  if (tray == nullptr) return tavlin_base::fail("the tray facility is not registered");
  Result<ui::Image> image = tray->load_image(icon_file);
  if (!image) return tavlin_base::fail(image.error());

  // Applied before any menu entry exists, so it holds even when a later step fails.
  log::Level level = stored_level(app);
  log::set_max_level(level);

  Result<ui::Menu> menu = build_menu(*tray, level);
  if (!menu) return tavlin_base::fail(menu.error());

  ui::TrayIconSpec spec;
  spec.id = kIconId;
  spec.icon = std::move(*image);
  spec.icon_as_template = true;
  spec.tooltip = "Tavlin";
  spec.menu = std::move(*menu);
  spec.menu_on_left_click = false;
  spec.on_menu_event = [&app, tray](const ui::MenuEvent& event) {
    if (std::shared_ptr<ui::TrayIcon> icon = tray->icon(kIconId)) on_menu_event(app, *icon, event);
  };
  spec.on_icon_event = [&app](const ui::TrayIconEvent& event) { on_icon_event(app, event); };
  spec.on_no_tray = [&app] { show_without_tray(app); };
  Result<std::shared_ptr<ui::TrayIcon>> icon = tray->create_icon(std::move(spec));
  if (!icon) return tavlin_base::fail(icon.error());
  return {};
}

}  // namespace tavlin_desktop_lib::tray
