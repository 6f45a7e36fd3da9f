/*
 * Tests choose_display, which turns a DisplayProbe into either the display kind to open or an
 * error saying why none can be used. It also tests probe_display, which fills that probe from the
 * environment. Read positionally, the cases give the probe as: the DISPLAY value, the
 * WAYLAND_DISPLAY value, whether the Wayland display answers, whether it offers layer-shell, and
 * whether GDK_BACKEND asks for X11.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "display.hpp"

namespace tavlin_shell::gtk {
namespace {

// Layer-shell on a reachable Wayland display wins unless GDK_BACKEND asks for X11 and DISPLAY is
// set. X11 is chosen whenever DISPLAY is set and Wayland cannot place the panel, either because
// layer-shell is absent or because the compositor does not answer.
TEST(DisplayChoice, EachSessionGetsItsDisplayOrTheReason) {
  struct Case {
    const char* what;
    DisplayProbe probe;
    std::optional<DisplayKind> kind;  // none: the error below
    const char* error;
  };
  // Each error names what is missing, and the silent-compositor one quotes the WAYLAND_DISPLAY
  // value.
  const std::string none = "cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set";
  const std::string no_layer_shell =
      "cannot open the display: the Wayland compositor offers no layer-shell to place the panel at the tray "
      "icon, and there is no XWayland (DISPLAY is not set)";
  const std::string silent = "cannot open the display: the Wayland display wayland-1 does not answer and "
                             "DISPLAY is not set";
  const Case cases[] = {
      {"X11 session", {":0", "", false, false, false}, DisplayKind::X11, ""},
      {"sway with XWayland", {":0", "wayland-1", true, true, false}, DisplayKind::WaylandLayerShell, ""},
      {"sway without XWayland", {"", "wayland-1", true, true, false}, DisplayKind::WaylandLayerShell, ""},
      {"GNOME: XWayland", {":0", "wayland-0", true, false, false}, DisplayKind::X11, ""},
      {"GDK_BACKEND=x11 on sway", {":0", "wayland-1", true, true, true}, DisplayKind::X11, ""},
      {"GDK_BACKEND=x11 without XWayland", {"", "wayland-1", true, true, true}, DisplayKind::WaylandLayerShell, ""},
      {"compositor gone, XWayland left", {":0", "wayland-1", false, false, false}, DisplayKind::X11, ""},
      {"nothing", {"", "", false, false, false}, std::nullopt, none.c_str()},
      {"no layer-shell, no XWayland", {"", "wayland-0", true, false, false}, std::nullopt, no_layer_shell.c_str()},
      {"compositor gone", {"", "wayland-1", false, false, false}, std::nullopt, silent.c_str()},
  };
  for (const Case& c : cases) {
    tavlin_base::Result<DisplayKind> chosen = choose_display(c.probe);
    if (c.kind) {
      ASSERT_TRUE(chosen) << c.what << ": " << chosen.error();
      EXPECT_EQ(*chosen, *c.kind) << c.what;
    } else {
      ASSERT_FALSE(chosen) << c.what;
      EXPECT_EQ(chosen.error(), c.error) << c.what;
    }
  }
}

// A WAYLAND_DISPLAY path that does not exist must read as unreachable and without layer-shell, and
// a GDK_BACKEND list starting with x11 counts as asking for X11. With DISPLAY empty, no display
// can be chosen. setenv changes the process environment for every later test in the run.
TEST(DisplayChoice, ProbeReadsTheEnvironmentAndFindsNoCompositorBehindADeadSocket) {
  ::setenv("DISPLAY", "", 1);
  ::setenv("WAYLAND_DISPLAY", "/nonexistent/tavlin-wayland-0", 1);
  ::setenv("GDK_BACKEND", "x11,wayland", 1);
  DisplayProbe probe = probe_display();
  EXPECT_EQ(probe.x11, "");
  EXPECT_EQ(probe.wayland, "/nonexistent/tavlin-wayland-0");
  EXPECT_FALSE(probe.wayland_reachable);
  EXPECT_FALSE(probe.layer_shell);
  EXPECT_TRUE(probe.x11_asked);
  EXPECT_FALSE(choose_display(probe));
}

}  // namespace
}  // namespace tavlin_shell::gtk
