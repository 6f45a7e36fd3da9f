#!/usr/bin/env bash
# Sets up, builds and starts the application on the user's display (X11, or XWayland on a
# Wayland session). Without a display it says so and how to run it on a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display: neither DISPLAY nor WAYLAND_DISPLAY is set, so there is no screen to show" >&2
  echo "the tray icon and the panel on. Run it on a virtual X server instead:" >&2
  echo "    xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# The tray icon needs a tray host (a StatusNotifierItem watcher: KDE, GNOME with the AppIndicator
# extension, XFCE, ...); without one the application logs a warning and keeps running.
exec build/bin/tavlin_desktop
