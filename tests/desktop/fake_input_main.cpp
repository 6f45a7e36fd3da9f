// Types keys into a KWin session, as a keyboard would: through KWin's fake-input protocol, which
// KWin offers to any client when it runs with KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
//   tavlin_fake_input KEY...   (the kernel's key codes, each pressed and released in turn)
// Exits 1 when the compositor offers no fake input.
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake-input-client-protocol.h"

namespace {

struct Globals {
  org_kde_kwin_fake_input* input = nullptr;
};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    globals->input = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {on_global, on_global_remove};

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  wl_display_roundtrip(display);
  if (globals.input == nullptr) {
    std::fprintf(stderr, "the compositor offers no fake input\n");
    wl_display_disconnect(display);
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(globals.input, "tavlin tests", "types into the application under test");
  for (int i = 1; i < argc; ++i) {
    auto key = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    org_kde_kwin_fake_input_keyboard_key(globals.input, key, WL_KEYBOARD_KEY_STATE_PRESSED);
    org_kde_kwin_fake_input_keyboard_key(globals.input, key, WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(display);
    // At a typist's pace: a burst within one millisecond is not what a keyboard sends.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  org_kde_kwin_fake_input_destroy(globals.input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
