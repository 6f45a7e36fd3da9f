#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test Tavlin desktop.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libbrotli-dev brotli gperf libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libgtk-layer-shell-dev libdbusmenu-gtk3-dev libcpp-httplib-dev
  xvfb xauth dbus dbus-x11 xdotool imagemagick minisign
  clang libclang-rt-14-dev
  chromium
  libarchive-dev
  librsvg2-common
  x11-utils xclip
  xfce4-panel xfwm4 xfconf xfce4-notifyd dunst
  lxqt-panel sway waybar grim
  cinnamon xapp-sn-watcher mate-panel marco mate-settings-daemon-common kwin-wayland plasma-workspace plasma-desktop qtwayland5
  plasma-wayland-protocols i3-wm trayer libxtst-dev
  at-spi2-core python3-pyatspi appstream-compose libgtk-3-bin
  desktop-file-utils appstream lintian rpm rpmlint devscripts man-db file binutils
)
# The machine image ships Node.js with npm; Debian's own is the fall-back.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ -f web/package-lock.json ]]; then
  stamp=web/node_modules/.tavlin-lock-stamp
  if [[ ! -f $stamp ]] || ! cmp -s web/package-lock.json "$stamp"; then
    echo "setup: installing the page's npm packages"
    (cd web && npm ci --no-audit --no-fund)
    cp web/package-lock.json "$stamp"
  fi
fi
echo "setup: ready"
