#!/usr/bin/env bash
# The packages as a user meets them. Builds them with scripts/package.sh (the development stand-in
# as the client, a throwaway update key, the stand-in update server as the release host), then:
# lintian, desktop-file-validate and appstreamcli on the Debian package; the same files and computed
# dependencies in the RPM; the .deb unpacked into a temporary root and started under Xvfb with a
# D-Bus session; its client started from that root; the update archive checked with minisign and
# installed by the updater over an unpacked older copy, while a package-manager copy refuses.
# Everything is written under a temporary directory (HOME and XDG included) and dist/.
set -uo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=$repo/build-release
dist=$repo/dist
tmp=$(mktemp -d)
server_pid=

passed=0
failed=0
ok() { echo "ok: $1"; passed=$((passed + 1)); }
bad() { echo "FAILED: $1"; failed=$((failed + 1)); }
check() { # check NAME COMMAND...: the command's success is the check's
  local name=$1; shift
  if "$@" >"$tmp/check.log" 2>&1; then ok "$name"; else bad "$name"; sed 's/^/    /' "$tmp/check.log"; fi
}
finish() {
  if [[ -n $server_pid ]]; then
    exec 3>&-
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
  echo "packages: $passed passed, $failed failed"
  ((failed == 0))
  exit
}

version=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' app/config/tavlin.conf.json)
product=$(sed -n 's/^  "productName": "\(.*\)",$/\1/p' app/config/tavlin.conf.json)
identifier=$(sed -n 's/^  "identifier": "\(.*\)",$/\1/p' app/config/tavlin.conf.json)
deb_arch=$(dpkg --print-architecture)
case $(uname -m) in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
esac
archive=${product}_${version}_${target}.tar.gz
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_STATE_HOME=$tmp/home/state \
  XDG_CONFIG_HOME=$tmp/home/config XDG_CACHE_HOME=$tmp/home/cache XDG_RUNTIME_DIR=$tmp/home/runtime
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# The test tools come from the same release build as the packages.
if ! cmake --preset release >"$tmp/configure.log" 2>&1 ||
  ! cmake --build --preset release --target tavlin_update_server tavlin_update_probe tavlin_harness >"$tmp/tools.log" 2>&1; then
  cat "$tmp/configure.log" "$tmp/tools.log"
  bad "build the test tools"
  finish
fi

# The release host: serves what is copied into www/ under /desktop/. Closing fd 3 stops it.
mkdir -p "$tmp/www"
mkfifo "$tmp/server.in"
"$build/bin/tavlin_update_server" "$tmp/www" <"$tmp/server.in" >"$tmp/server.out" &
server_pid=$!
exec 3>"$tmp/server.in"
for _ in $(seq 100); do [[ -s $tmp/server.out ]] && break; sleep 0.1; done
base_url=$(head -n1 "$tmp/server.out")

minisign -G -W -p "$tmp/key.pub" -s "$tmp/key.key" </dev/null >/dev/null

# Without a real client and without asking for the stand-in, nothing is packaged or installed.
if [[ ! -e app/binaries/tavlin ]]; then
  refused() {
    ! env -u TAVLIN_PACKAGE_DEV_CLIENT scripts/package.sh >"$tmp/refused.out" 2>&1 &&
      grep -q "no command-line client in app/binaries/tavlin" "$tmp/refused.out" &&
      ! env -u TAVLIN_PACKAGE_DEV_CLIENT cmake --install "$build" --prefix "$tmp/refused" >"$tmp/refused.out" 2>&1 &&
      grep -q "No command-line client to install" "$tmp/refused.out" && [[ ! -e $tmp/refused/lib/tavlin-desktop/tavlin ]]
  }
  check "without a real client, packaging and installing stop with a clear message" refused
fi

echo "=== scripts/package.sh"
if ! TAVLIN_PACKAGE_DEV_CLIENT=1 TAVLIN_UPDATE_SECRET_KEY=$tmp/key.key TAVLIN_UPDATE_BASE_URL=$base_url \
  scripts/package.sh; then
  bad "scripts/package.sh"
  finish
fi
deb=$dist/tavlin-desktop_${version}_${deb_arch}.deb
rpm_file=$(ls "$dist"/tavlin-desktop-"$version"-*.rpm 2>/dev/null | head -n1)
check "dist/ holds both packages, the update archive, its signature and the manifest" \
  test -f "$deb" -a -f "$rpm_file" -a -f "$dist/$archive" -a -f "$dist/$archive.minisig" -a -f "$dist/latest.json"

# The Debian package.
check "lintian reports no errors" lintian --fail-on error "$deb"
check "the .deb's dependencies are computed from the executables" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libgtk-3-0' && dpkg-deb -f '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0'"
check "the .deb says it carries the development stand-in" \
  bash -c "dpkg-deb -f '$deb' Description | grep -q 'development stand-in'"
dpkg-deb -x "$deb" "$tmp/deb"
app_dir=$tmp/deb/usr/lib/tavlin-desktop
layout() {
  [[ -x $app_dir/tavlin_desktop && -x $app_dir/tavlin && -f $app_dir/icons/tray-icon.png &&
    -f $app_dir/icons/128x128.png && -f $app_dir/icons/hicolor/scalable/status/tray-icon-symbolic.svg &&
    -L $tmp/deb/usr/bin/tavlin-desktop &&
    $(readlink -f "$tmp/deb/usr/bin/tavlin-desktop") == "$app_dir/tavlin_desktop" ]] || return 1
  local size
  for size in 32x32 128x128 256x256; do
    [[ -f $tmp/deb/usr/share/icons/hicolor/$size/apps/$identifier.png ]] || return 1
  done
  grep -qx "Icon=$identifier" "$tmp/deb/usr/share/applications/$identifier.desktop" &&
    grep -qx "Exec=tavlin-desktop" "$tmp/deb/usr/share/applications/$identifier.desktop"
}
check "installed layout: application directory, launcher, desktop entry and hicolor icons" layout
check "desktop-file-validate" desktop-file-validate "$tmp/deb/usr/share/applications/$identifier.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$tmp/deb/usr/share/metainfo/$identifier.metainfo.xml"

# The RPM package: the same files, its own computed dependencies.
same_files() {
  (cd "$tmp/deb" && find . ! -type d | sed 's/^\.//' | sort) >"$tmp/deb.files"
  rpm -qpl "$rpm_file" 2>/dev/null | sort >"$tmp/rpm.files"
  comm -23 "$tmp/deb.files" "$tmp/rpm.files" | tee "$tmp/missing" && [[ ! -s $tmp/missing ]]
}
check "the .rpm holds the .deb's files" same_files
check "the .rpm's dependencies are computed from the executables" \
  bash -c "rpm -qpR '$rpm_file' 2>/dev/null | grep -q 'libgtk-3.so.0' && rpm -qpi '$rpm_file' 2>/dev/null | grep -q 'development stand-in'"

# The unpacked .deb started as a user starts it: it writes its start-up lines and shows its tray
# icon (registered on the session bus only once the icon file was read).
cat >"$tmp/start.sh" <<'INNER'
launcher=$1 log=$2 version=$3 out=$4
"$launcher" >"$out" 2>&1 &
pid=$!
up=no
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  if grep -q "Tavlin v$version starting" "$log" 2>/dev/null &&
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:org.kde.StatusNotifierItem-$pid-1" 2>/dev/null | grep -q true; then
    up=yes
    break
  fi
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null || up=no
kill -TERM "$pid" 2>/dev/null
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null
wait "$pid"
[[ $up == yes ]]
INNER
log=$XDG_STATE_HOME/$identifier/Tavlin.log
started() {
  dbus-run-session -- xvfb-run -a bash "$tmp/start.sh" "$tmp/deb/usr/bin/tavlin-desktop" "$log" "$version" "$tmp/app.out" \
    2>"$tmp/session.err" &&
    grep -q "App Nap disabled" "$log" && grep -q "inactiveSchedulingPolicy set to None" "$log"
}
if started; then ok "the unpacked .deb starts under Xvfb, finds its icons and logs its start-up lines"; else
  bad "the unpacked .deb starts under Xvfb, finds its icons and logs its start-up lines"
  sed 's/^/    /' "$log" "$tmp/app.out" "$tmp/session.err" 2>/dev/null
fi

# Its client, from the same application directory, through the real command table.
client() {
  printf '%s\n' '{"invoke":"start_tunnel","args":{"config":{"protocol":"http","port":3000}}}' \
    '{"wait_event":"tavlin://ready","timeout_ms":10000}' '{"invoke":"stop_tunnel"}' |
    "$build/bin/tavlin_harness" --resource-dir "$app_dir" >"$tmp/client.out" 2>&1
  grep -q '"event":"tavlin://ready"' "$tmp/client.out"
}
check "the packaged client runs from the application directory (tunnel ready)" client

# The update archive: minisign accepts it, the trusted comment names the version, one folder.
check "minisign -V accepts the update archive" \
  bash -c "minisign -V -m '$dist/$archive' -x '$dist/$archive.minisig' -p '$tmp/key.pub' | grep -qx 'Trusted comment: $product $version $target'"
archive_layout() {
  tar -tzf "$dist/$archive" | sort >"$tmp/archive.files"
  printf '%s\n' "$product/" "$product/.self-update" "$product/icons/" "$product/icons/128x128.png" \
    "$product/icons/tray-icon.png" "$product/icons/hicolor/" "$product/icons/hicolor/scalable/" \
    "$product/icons/hicolor/scalable/status/" "$product/icons/hicolor/scalable/status/tray-icon-symbolic.svg" \
    "$product/tavlin" "$product/tavlin_desktop" | sort | diff - "$tmp/archive.files"
}
check "the update archive is one folder: the application directory and its self-update marker" archive_layout
manifest() {
  local m=$dist/latest.json
  grep -q "\"version\": \"$version\"" "$m" && grep -q "\"$target\"" "$m" &&
    grep -q "\"url\": \"$base_url$archive\"" "$m" &&
    grep -q "\"signature\": \"$(base64 -w0 "$dist/$archive.minisig")\"" "$m"
}
check "latest.json names the version, the archive's address and its signature" manifest
cp "$dist/$archive" "$dist/latest.json" "$tmp/www/"
pubkey=$(base64 -w0 "$tmp/key.pub")
probe() { # probe DIR: the updater on DIR, as an installation of an older version
  "$build/bin/tavlin_update_probe" --install-dir "$1" --endpoint "${base_url}latest.json" --pubkey "$pubkey" \
    --installed-version 2.2.0
}
downloads() { grep -c "GET /desktop/$archive 200" "$tmp/server.out"; }

# A copy from the package manager is never swapped: the install fails before any download.
refuses() {
  (cd "$tmp/deb" && find . -type f -exec md5sum {} + | sort) >"$tmp/before" &&
    probe "$app_dir" >"$tmp/refuse.out" 2>&1
  local status=$?
  (cd "$tmp/deb" && find . -type f ! -name tavlin_update_probe -exec md5sum {} + | sort) >"$tmp/after"
  cat "$tmp/refuse.out"
  ((status == 1)) && grep -q "^update $version$" "$tmp/refuse.out" &&
    grep -q "update it through the system's package manager" "$tmp/refuse.out" &&
    [[ $(downloads) == 0 ]] && grep -v tavlin_update_probe "$tmp/before" | diff - "$tmp/after"
}
check "the package manager's copy refuses to update itself before downloading anything" refuses

# An unpacked older archive is replaced by the new one, through the stand-in release host.
installs() {
  mkdir -p "$tmp/apps" "$tmp/fresh"
  tar -xzf "$dist/$archive" -C "$tmp/apps" && tar -xzf "$dist/$archive" -C "$tmp/fresh" || return 1
  # A file of the user's in the folder: refused before any download, and kept.
  echo "mine" >"$tmp/apps/$product/notes.txt"
  probe "$tmp/apps/$product" | tee "$tmp/install.out"
  grep -q "^error: .* its folder also holds notes.txt" "$tmp/install.out" && [[ $(downloads) == 0 ]] &&
    [[ $(cat "$tmp/apps/$product/notes.txt") == mine ]] || return 1
  rm "$tmp/apps/$product/notes.txt"
  probe "$tmp/apps/$product" | tee "$tmp/install.out"
  grep -qx "installed" "$tmp/install.out" && [[ $(downloads) == 1 ]] &&
    diff -r "$tmp/fresh/$product" "$tmp/apps/$product" && [[ $(ls -A "$tmp/apps") == "$product" ]]
}
check "the updater installs the signed archive over an unpacked older copy" installs

finish
