/*
 * Chooses between a native Wayland layer surface and X11 from the environment and one round trip
 * to the compositor. probe_display fills a DisplayProbe, and choose_display reads only that probe,
 * so the decision can be checked without a display.
 */
#include "display.hpp"

#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace tavlin_shell::gtk {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct DisplayDeleter {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDeleter {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(data) = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}

}  // namespace

DisplayProbe probe_display() {
  DisplayProbe probe;
  probe.x11 = environment("DISPLAY");
  probe.wayland = environment("WAYLAND_DISPLAY");
  // Only the first name counts: "x11,wayland" asks for X11, "wayland,x11" does not.
  probe.x11_asked = environment("GDK_BACKEND").starts_with("x11");
  if (probe.wayland.empty()) return probe;
  std::unique_ptr<wl_display, DisplayDeleter> display(wl_display_connect(probe.wayland.c_str()));
  if (!display) return probe;
  std::unique_ptr<wl_registry, RegistryDeleter> registry(wl_display_get_registry(display.get()));
  static const wl_registry_listener listener{on_global, on_global_remove};
  // on_global sets probe.layer_shell through the data pointer; registry and connection are both
  // destroyed before returning.
  wl_registry_add_listener(registry.get(), &listener, &probe.layer_shell);
  // The round trip makes the compositor send its globals, so layer_shell is final once it returns;
  // a negative result means no answer.
  probe.wayland_reachable = wl_display_roundtrip(display.get()) >= 0;
  registry.reset();
  return probe;
}

tavlin_base::Result<DisplayKind> choose_display(const DisplayProbe& probe) {
  bool x11 = !probe.x11.empty();
  bool wayland = !probe.wayland.empty();
  // An X11 request overrides layer-shell only when DISPLAY is also set; GDK_BACKEND=x11 alone
  // still gets the layer surface.
  if (wayland && probe.wayland_reachable && probe.layer_shell && !(probe.x11_asked && x11)) {
    return DisplayKind::WaylandLayerShell;
  }
  if (x11) return DisplayKind::X11;
  const std::string prefix = "cannot open the display: ";
  if (!wayland) return tavlin_base::fail(prefix + "neither DISPLAY nor WAYLAND_DISPLAY is set");
  if (!probe.wayland_reachable) {
    return tavlin_base::fail(prefix + "the Wayland display " + probe.wayland + " does not answer and DISPLAY is not set");
  }
  return tavlin_base::fail(prefix + "the Wayland compositor offers no layer-shell to place the panel at the tray icon, and "
                       "there is no XWayland (DISPLAY is not set)");
}

}  // namespace tavlin_shell::gtk
