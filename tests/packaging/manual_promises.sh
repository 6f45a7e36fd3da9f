#!/usr/bin/env bash
# What the launcher's manual page promises, against what the launcher does. Given an unpacked
# package root and one promise, finds the promise in the rendered page, then runs the launcher in
# that situation:
#
#   options     --help and --version answer on standard output with status 0, without a display;
#               an unknown option or an argument gets a usage line and status 2
#   no-display  with neither X11 nor Wayland it says so on standard error and exits with status 1
#   x11         on X11 (Xvfb) the panel, shown through the tray item's Activate call, is placed at
#               that point
#   wayland     on a compositor with the layer-shell protocol and no X server (headless sway, run
#               as the user nobody when we are root: sway refuses root) the panel is a layer surface
#               placed at that point
#
#   gtk-launch  the gtk-launch command the page names starts the application
#
#   manual_promises.sh ROOT PROMISE
# Everything it writes is under a temporary directory; it leaves nothing running.
set -uo pipefail
root=$(cd "$1" && pwd) promise=$2
launcher=$root/usr/bin/tavlin-desktop
app_dir=$root/usr/lib/tavlin-desktop
identifier=$(basename "$root"/usr/share/applications/*.desktop .desktop)
version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$root/usr/share/metainfo/$identifier.metainfo.xml")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The page as a reader sees it, one line of words.
LC_ALL=C.UTF-8 MANWIDTH=200 man --no-hyphenation --no-justification -l "$root/usr/share/man/man1/tavlin-desktop.1.gz" 2>/dev/null |
  sed 's/\xe2\x80\x90/-/g' | tr -s ' \n' ' ' >"$tmp/page"
promises() { # promises TEXT...: the page says each
  local text
  for text in "$@"; do
    grep -qF -- "$text" "$tmp/page" || { echo "the manual page does not say: $text"; return 1; }
  done
}
# A session of our own: HOME and XDG folders in the temporary directory.
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_STATE_HOME=$tmp/home/state \
  XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache XDG_RUNTIME_DIR=$tmp/home/run
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
no_display=(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS)

case $promise in
options)
  promises "tavlin-desktop [--help | --version]" "Neither needs a display." \
    "Any other option, and any argument, is refused with a usage line on standard error." \
    "2 An unknown option or an argument." || exit 1
  failed=0
  # arguments | status | standard output (extended regular expression, empty: nothing) | standard error
  while IFS='|' read -r args status out err; do
    read -ra argv <<<"$args"
    timeout 10 "${no_display[@]}" "$launcher" "${argv[@]}" >"$tmp/out" 2>"$tmp/err"
    got=$?
    if [[ $got != "$status" ]] || { [[ -z $out ]] && [[ -s $tmp/out ]]; } ||
      { [[ -n $out ]] && ! grep -qE -- "$out" "$tmp/out"; } || { [[ -z $err ]] && [[ -s $tmp/err ]]; } ||
      { [[ -n $err ]] && ! grep -qE -- "$err" "$tmp/err"; }; then
      echo "tavlin-desktop $args: status $got (expected $status)"
      sed 's/^/  stdout: /' "$tmp/out"
      sed 's/^/  stderr: /' "$tmp/err"
      failed=1
    fi
  done <<EOF
--version|0|^Tavlin $version\$|
-V|0|^Tavlin $version\$|
--help|0|^Usage:|
--help|0|^  -V, --version +Print the version and exit|
-h|0|^  -h, --help +Show help options|
--frobnicate|2||^Usage: tavlin-desktop \[OPTION\.\.\.\]\$
--frobnicate|2||^tavlin-desktop: Unknown option --frobnicate\$
--version extra|2||^tavlin-desktop: unexpected argument extra\$
extra|2||^Usage: tavlin-desktop
EOF
  exit $failed
  ;;

no-display)
  promises "Without a display it says so on standard error and exits with status 1." \
    "1 No display could be opened." || exit 1
  timeout 20 "${no_display[@]}" "$launcher" >"$tmp/out" 2>"$tmp/err"
  status=$?
  cat "$tmp/err"
  ((status == 1)) && grep -q "cannot start without a display" "$tmp/err" && [[ ! -s $tmp/out ]]
  ;;

x11)
  promises "The panel is placed at the tray icon on X11" || exit 1
  # Pointer and activation point on the tray icon's place at the top of the screen: the panel
  # drops down under it, the point within its width.
  cat >"$tmp/x11.sh" <<'INNER'
launcher=$1 class=$2 out=$3
"$launcher" >"$out" 2>&1 &
pid=$!
item=org.kde.StatusNotifierItem-$pid-1
for _ in $(seq 200); do
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$item" 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
xdotool mousemove 640 12
panel=
for _ in $(seq 100); do
  gdbus call --session -d "$item" -o /StatusNotifierItem -m org.kde.StatusNotifierItem.Activate 640 12 >/dev/null 2>&1
  sleep 0.3
  panel=$(xdotool search --onlyvisible --classname "^${class//./\\.}\$" 2>/dev/null | head -n1)
  [[ -n $panel ]] && break
done
placed=no
if [[ -n $panel ]]; then
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  echo "panel at ${X},${Y} size ${WIDTH}x${HEIGHT}"
  ((X < 640 && X + WIDTH > 640 && Y >= 12 && Y < 120)) && placed=yes
fi
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"
[[ $placed == yes ]]
INNER
  env -u WAYLAND_DISPLAY dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" \
    bash "$tmp/x11.sh" "$launcher" "$identifier" "$tmp/app.out" || { cat "$tmp/app.out"; exit 1; }
  ;;

wayland)
  promises "and on a Wayland session whose compositor offers the layer-shell protocol (sway, Hyprland, KDE Plasma), where the panel is a layer surface" ||
    exit 1
  # A folder the session's user owns, with a copy of the application directory.
  run_as=()
  session=$(mktemp -d /tmp/tavlin-manual-XXXXXX)
  trap 'rm -rf "$tmp" "$session"' EXIT
  cp -a "$app_dir" "$session/app"
  mkdir -p "$session/home" && mkdir -m 700 "$session/run"
  printf 'output HEADLESS-1 resolution 1280x800 position 0 0\nxwayland disable\n' >"$session/sway.conf"
  cat >"$session/wayland.sh" <<'INNER'
session=$1
export HOME=$session/home XDG_RUNTIME_DIR=$session/run XDG_DATA_HOME=$session/home/data \
  XDG_STATE_HOME=$session/home/state XDG_CONFIG_HOME=$session/home/config XDG_CACHE_HOME=$session/home/cache \
  WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman NO_AT_BRIDGE=1 GTK_A11Y=none
unset DISPLAY WAYLAND_DISPLAY
sway -c "$session/sway.conf" >"$session/sway.log" 2>&1 &
sway=$!
for _ in $(seq 200); do
  socket=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -n1)
  [[ -n $socket ]] && break
  sleep 0.1
done
export WAYLAND_DISPLAY=$socket
WAYLAND_DEBUG=client "$session/app/tavlin_desktop" >"$session/app.out" 2>&1 &
pid=$!
item=org.kde.StatusNotifierItem-$pid-1
for _ in $(seq 200); do
  gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner "$item" 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
placed=no
for _ in $(seq 50); do
  gdbus call --session -d "$item" -o /StatusNotifierItem -m org.kde.StatusNotifierItem.Activate 640 12 >/dev/null 2>&1
  sleep 0.3
  # The layer surface's margins from the top-left corner: top, right, bottom, left.
  surface=$(grep -o 'get_layer_surface(new id zwlr_layer_surface_v1@[0-9]*, .*"tavlin-panel")' "$session/app.out" |
    sed 's/.*zwlr_layer_surface_v1@\([0-9]*\),.*/\1/' | tail -n1)
  margins=$(grep -o "zwlr_layer_surface_v1@$surface\.set_margin([-0-9, ]*)" "$session/app.out" | tail -n1)
  if [[ $margins =~ set_margin\(([-0-9]+),\ [-0-9]+,\ [-0-9]+,\ ([-0-9]+)\) ]]; then
    top=${BASH_REMATCH[1]} left=${BASH_REMATCH[2]}
    echo "layer surface at ${left},${top}"
    ((left < 640 && left + 400 > 640 && top >= 12 && top < 120)) && placed=yes
  fi
  [[ $placed == yes ]] && break
done
kill -0 "$pid" 2>/dev/null || placed=no
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"
kill -TERM "$sway" 2>/dev/null
wait "$sway"
[[ $placed == yes ]]
INNER
  if [[ $(id -u) == 0 ]]; then
    id nobody >/dev/null 2>&1 || { echo "sway refuses root and there is no user nobody"; exit 1; }
    chown -R nobody "$session"
    run_as=(runuser -u nobody --)
  fi
  "${run_as[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
    dbus-run-session -- bash "$session/wayland.sh" "$session" ||
    { grep -v '^\[' "$session/app.out" | tail -n 20; tail -n 20 "$session/sway.log"; exit 1; }
  ;;

gtk-launch)
  # The command the page names, run as written, with the package's folders where a system's are.
  command=$(grep -oE 'gtk-launch [^ ]+ starts it through its desktop entry' "$tmp/page" | cut -d' ' -f2)
  [[ -n $command ]] || { echo "the manual page names no gtk-launch command"; exit 1; }
  cat >"$tmp/launch.sh" <<'INNER'
name=$1 log=$2 version=$3 identifier=$4
# The identifier alone already ends in .desktop, so GLib adds none and finds no entry.
if gtk-launch "$identifier" 2>/dev/null; then echo "gtk-launch $identifier found an entry"; exit 1; fi
gtk-launch "$name" || exit 1
pid=
for _ in $(seq 200); do
  pid=$(gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.GetConnectionUnixProcessID "$identifier" 2>/dev/null | grep -o '[0-9]\+' | tail -n1)
  [[ -n $pid ]] && grep -q "Tavlin v$version starting" "$log" 2>/dev/null && break
  sleep 0.1
done
[[ -n $pid ]] || exit 1
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
grep -q "Tavlin v$version starting" "$log"
INNER
  echo "gtk-launch $command"
  PATH=$root/usr/bin:$PATH XDG_DATA_DIRS=$root/usr/share:${XDG_DATA_DIRS:-/usr/local/share:/usr/share} \
    env -u WAYLAND_DISPLAY dbus-run-session -- xvfb-run -a bash "$tmp/launch.sh" "$command" \
    "$XDG_STATE_HOME/$identifier/Tavlin.log" "$version" "$identifier"
  ;;

*)
  echo "unknown promise $promise" >&2
  exit 2
  ;;
esac
