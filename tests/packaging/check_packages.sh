#!/usr/bin/env bash
# The packages as a user meets them. Builds them with scripts/package.sh (the development stand-in
# as the client, a throwaway update key, the stand-in update server as the release host), and again
# under another umask, locale and time zone, then: lintian, desktop-file-validate and appstreamcli on
# the Debian package; its manual page's promises against the launcher (manual_promises.sh); the
# same files, licences and computed dependencies in the RPM; the .deb unpacked into a temporary
# root and started under Xvfb with a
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
if ! (umask 022 && TAVLIN_PACKAGE_DEV_CLIENT=1 TAVLIN_UPDATE_SECRET_KEY=$tmp/key.key TAVLIN_UPDATE_BASE_URL=$base_url \
  LC_ALL=C TZ=UTC scripts/package.sh); then
  bad "scripts/package.sh"
  finish
fi
# Packaged again by a builder with another umask (Fedora's and Ubuntu's for users), locale and time
# zone: byte for byte the same packages and archive.
mkdir -p "$tmp/first" && cp "$dist"/*.deb "$dist"/*.rpm "$dist/$archive" "$tmp/first/" 2>/dev/null
reproducible() {
  (umask 002 && TAVLIN_PACKAGE_DEV_CLIENT=1 TAVLIN_UPDATE_SECRET_KEY=$tmp/key.key TAVLIN_UPDATE_BASE_URL=$base_url \
    LC_ALL=C.UTF-8 TZ=Pacific/Kiritimati scripts/package.sh) >"$tmp/again.log" 2>&1 || { cat "$tmp/again.log"; return 1; }
  local f
  for f in "$tmp"/first/*; do
    cmp "$f" "$dist/$(basename "$f")" || { show_difference "$f"; return 1; }
  done
  [[ $(ls "$tmp/first" | wc -l) == 3 ]]
}
show_difference() { # what differs, in the listings' modes and names
  case $1 in
    *.deb) diff <(dpkg-deb -c "$1") <(dpkg-deb -c "$dist/$(basename "$1")") ;;
    *.rpm) diff <(rpm -qp --dump "$1" 2>/dev/null) <(rpm -qp --dump "$dist/$(basename "$1")" 2>/dev/null) ;;
    *.tar.gz) diff <(tar -tvzf "$1") <(tar -tvzf "$dist/$(basename "$1")") ;;
  esac
}
check "packaging again under umask 002, another locale and time zone gives identical .deb, .rpm and update archive" \
  reproducible
deb=$dist/tavlin-desktop_${version}_${deb_arch}.deb
rpm_file=$(ls "$dist"/tavlin-desktop-"$version"-*.rpm 2>/dev/null | head -n1)
check "dist/ holds both packages, the update archive, its signature and the manifest" \
  test -f "$deb" -a -f "$rpm_file" -a -f "$dist/$archive" -a -f "$dist/$archive.minisig" -a -f "$dist/latest.json"

# The Debian package.
# One lintian run, with its informational tags, for the checks below.
check "lintian reports no errors" lintian -I --fail-on error "$deb"
cp "$tmp/check.log" "$tmp/lintian.log"
check "the .deb's dependencies are computed from the executables, with the certificate store" \
  bash -c "dpkg-deb -f '$deb' Depends | grep -q 'libgtk-3-0' && dpkg-deb -f '$deb' Depends | grep -q 'libwebkit2gtk-4.1-0' &&
    dpkg-deb -f '$deb' Depends | grep -qw 'ca-certificates'"
check "the .deb and its metainfo say it carries the development stand-in" \
  bash -c "dpkg-deb -f '$deb' Description | grep -q 'development stand-in' &&
    dpkg-deb --fsys-tarfile '$deb' | tar -xOf - ./usr/share/metainfo/$identifier.metainfo.xml | grep -q 'development stand-in'"
dpkg-deb -x "$deb" "$tmp/deb"
app_dir=$tmp/deb/usr/lib/tavlin-desktop
layout() {
  [[ -x $app_dir/tavlin_desktop && -x $app_dir/tavlin && -f $app_dir/icons/tray-icon.png &&
    -f $app_dir/icons/128x128.png && -f $app_dir/icons/hicolor/scalable/status/tray-icon-symbolic.svg &&
    -L $tmp/deb/usr/bin/tavlin-desktop &&
    $(readlink -f "$tmp/deb/usr/bin/tavlin-desktop") == "$app_dir/tavlin_desktop" ]] || return 1
  local size
  for size in 32x32 48x48 64x64 128x128 256x256; do
    [[ $(identify -format %wx%h "$tmp/deb/usr/share/icons/hicolor/$size/apps/$identifier.png") == "$size" ]] || return 1
  done
  [[ -f $tmp/deb/usr/share/icons/hicolor/scalable/apps/$identifier.svg ]] || return 1
  grep -qx "Icon=$identifier" "$tmp/deb/usr/share/applications/$identifier.desktop" &&
    grep -qx "Exec=tavlin-desktop" "$tmp/deb/usr/share/applications/$identifier.desktop" &&
    grep -qx "StartupWMClass=$identifier" "$tmp/deb/usr/share/applications/$identifier.desktop"
}
check "installed layout: application directory, launcher, desktop entry and hicolor icons" layout
# Debian 12's C start files carry no control-flow note, so no executable linked there can; the code
# itself is still built with -fcf-protection.
hardened() {
  hardening-check --nocfprotection "$app_dir/tavlin_desktop" "$app_dir/tavlin" &&
    ! grep hardening- "$tmp/lintian.log"
}
check "both executables are hardened (hardening-check, lintian)" hardened
manual() {
  local page=$tmp/deb/usr/share/man/man1/tavlin-desktop.1.gz
  [[ -f $page ]] && LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >"$tmp/man.txt" | tee "$tmp/man.err" &&
    [[ ! -s $tmp/man.err ]] && grep -q "Tavlin.log" "$tmp/man.txt" && grep -q TAVLIN_API_URL "$tmp/man.txt"
}
check "the launcher's manual page renders without warnings and names the log and the environment" manual
check "desktop-file-validate" desktop-file-validate "$tmp/deb/usr/share/applications/$identifier.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$tmp/deb/usr/share/metainfo/$identifier.metainfo.xml"
# What a software centre's catalogue makes of the installed tree: the component with its icons at
# every size it caches, without a hint of a problem.
catalogue() {
  appstreamcli compose --no-color --origin tavlin --prefix=/usr --result-root="$tmp/compose" \
    --data-dir="$tmp/compose/data" --icons-dir="$tmp/compose/icons" "$tmp/deb" >"$tmp/compose.log" 2>&1
  cat "$tmp/compose.log"
  [[ -f $tmp/compose/icons/64x64/${identifier}.png && -f $tmp/compose/icons/128x128/${identifier}.png ]] &&
    ! grep -qE '^ *[EW]: |icon-not-found|icon-too-small' "$tmp/compose.log"
}
check "appstreamcli compose finds the component and its icons" catalogue
# Each promise of the launcher's manual page against the unpacked launcher.
for promise in options no-display x11 wayland gtk-launch; do
  check "the manual page's promise ($promise) is what the launcher does" \
    tests/packaging/manual_promises.sh "$tmp/deb" "$promise"
done
# The executable offers none of the code linked into it to the libraries it loads.
exports() {
  nm -D --defined-only "$app_dir/tavlin_desktop" >"$tmp/exports" || return 1
  echo "$(wc -l <"$tmp/exports") defined dynamic symbols"
  ! grep -E ' (sodium_|crypto_|randombytes_)' "$tmp/exports" && ! grep -E ' [TtWV] .*tavlin' "$tmp/exports"
}
check "the executable exports no symbol of libsodium or of its own code" exports
# Described as a Linux user meets it: a tray application, not another system's words for it.
linux_words() {
  dpkg-deb -f "$deb" Description >"$tmp/words" && rpm -qpi "$rpm_file" >>"$tmp/words" 2>/dev/null &&
    cat "$tmp/deb/usr/share/metainfo/$identifier.metainfo.xml" "$tmp/deb/usr/share/applications/$identifier.desktop" >>"$tmp/words" &&
    grep -q 'tray application' "$tmp/words" && ! grep -iE 'menu-bar|menu bar|sidecar|dock' "$tmp/words"
}
check "the descriptions speak of a tray application running the command-line client" linux_words

# The bundled code's notices: every npm package in the page (its dependencies, what the page build
# found in its bundle, and the packages its style sheets import) with its own licence text, and the
# Debian packages compiled into the executable; all of them in the copyright file too.
third_party() {
  local doc=$tmp/deb/usr/share/doc/tavlin-desktop
  node - "$repo/web" >"$tmp/bundled" <<'JS' || return 1
const fs = require("fs");
const web = process.argv[2];
const names = new Set(Object.keys(require(`${web}/package.json`).dependencies));
for (const p of require(`${web}/dist-third-party.json`)) names.add(p.name);
for (const f of fs.readdirSync(`${web}/src`, { recursive: true }).filter((f) => f.endsWith(".css")))
  for (const [, spec] of fs.readFileSync(`${web}/src/${f}`, "utf8").matchAll(/@import\s+["']([^"'./][^"']*)["']/g))
    names.add(spec.startsWith("@") ? spec.split("/").slice(0, 2).join("/") : spec.split("/")[0]);
for (const name of names) {
  const dir = `${web}/node_modules/${name}`;
  const pkg = require(`${dir}/package.json`);
  const file = fs.readdirSync(dir).find((n) => /^licen[cs]e/i.test(n));
  const line = file ? fs.readFileSync(`${dir}/${file}`, "utf8").split("\n").find((l) => /copyright/i.test(l)) : "";
  console.log([name, `${name} ${pkg.version} (${pkg.license})`, (line ?? "").trim()].join("\t"));
}
JS
  local name heading line missing=0
  while IFS=$'\t' read -r name heading line; do
    if ! grep -qxF "$heading" "$doc/THIRD-PARTY-NOTICES" || { [[ -n $line ]] && ! grep -qF "$line" "$doc/THIRD-PARTY-NOTICES"; } ||
      ! grep -qxF "Files: web/node_modules/$name/*" "$doc/copyright"; then
      echo "missing from the notices or the copyright file: $heading"
      missing=1
    fi
  done <"$tmp/bundled"
  for name in libasio-dev libsodium-dev nlohmann-json3-dev; do
    grep -q "^$name " "$doc/THIRD-PARTY-NOTICES" && grep -q "^Files: $name/\*" "$doc/copyright" ||
      { echo "missing from the notices or the copyright file: $name"; missing=1; }
  done
  ((missing == 0)) && [[ $(wc -l <"$tmp/bundled") -ge 7 ]]
}
check "the notices and the copyright file list every bundled package with its licence" third_party

# The RPM package: the same files (its licences in RPM's folder for them), its own computed
# dependencies.
same_files() {
  (cd "$tmp/deb" && find . ! -type d | sed 's/^\.//' | sort) |
    sed -E 's#^/usr/share/doc/tavlin-desktop/(copyright|THIRD-PARTY-NOTICES)$#/usr/share/licenses/tavlin-desktop/\1#' |
    sort >"$tmp/deb.files"
  rpm -qpl "$rpm_file" 2>/dev/null | sort >"$tmp/rpm.files"
  comm -23 "$tmp/deb.files" "$tmp/rpm.files" | grep -v '^/usr/share/lintian/' | tee "$tmp/missing"
  [[ ! -s $tmp/missing ]] && ! grep lintian "$tmp/rpm.files"
}
check "the .rpm holds the .deb's files but Lintian's overrides, its licences as licences" same_files
# Unsigned here; signing is the distributor's step. With Fedora's settings where Debian's differ.
rpmlint_errors() {
  rpmlint -c tests/packaging/rpmlint.toml "$rpm_file" >"$tmp/rpmlint.out" 2>&1
  cat "$tmp/rpmlint.out"
  ! grep ': E: ' "$tmp/rpmlint.out" | grep -v ': E: no-signature$'
}
check "rpmlint reports no error but the missing signature" rpmlint_errors
# In place of rpmlint's no-manual-page-for-binary (rpmlint.toml says why).
commands_have_pages() {
  local exe missing=0
  for exe in $(grep '^/usr/bin/' "$tmp/rpm.files"); do
    grep -qx "/usr/share/man/man1/$(basename "$exe").1.gz" "$tmp/rpm.files" || { echo "no page for $exe"; missing=1; }
  done
  ((missing == 0)) && grep -q '^/usr/bin/tavlin-desktop$' "$tmp/rpm.files"
}
check "every command of the .rpm has its manual page" commands_have_pages
# Licences stay with rpm --excludedocs (dnf's tsflags=nodocs), which leaves out files marked as
# documentation; the paths are fixed, so it is not relocatable; the icon folders are the hicolor
# theme's; no obsolete Group tag.
rpm_header() {
  rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm_file" 2>/dev/null >"$tmp/rpm.flags"
  grep -x 'l /usr/share/licenses/tavlin-desktop/copyright' "$tmp/rpm.flags" &&
    grep -x 'l /usr/share/licenses/tavlin-desktop/THIRD-PARTY-NOTICES' "$tmp/rpm.flags" &&
    grep -qx 'd /usr/share/man/man1/tavlin-desktop.1.gz' "$tmp/rpm.flags" &&
    grep -qx 'd /usr/share/doc/tavlin-desktop/changelog.gz' "$tmp/rpm.flags" &&
    [[ $(rpm -qp --qf '%{PREFIXES}' "$rpm_file" 2>/dev/null) == "(none)" ]] &&
    rpm -qpR "$rpm_file" 2>/dev/null | grep -qx hicolor-icon-theme &&
    [[ $(rpm -qp --qf '%{GROUP}' "$rpm_file" 2>/dev/null) == Unspecified ]] &&
    ! rpm -qpi "$rpm_file" 2>/dev/null | grep -q '^Relocations *: /'
}
check "the .rpm marks its licences as licences, is not relocatable, needs hicolor-icon-theme, has no group" rpm_header
# Installed without documentation, into a root of its own (rpm sets owners: as root only).
if [[ $(id -u) == 0 ]]; then
  nodocs() {
    rpm --root "$tmp/rpm-root" --initdb &&
      rpm --root "$tmp/rpm-root" -i --nodeps --noscripts --excludedocs "$rpm_file" >"$tmp/rpm-install.log" 2>&1 &&
      cmp "$tmp/rpm-root/usr/share/licenses/tavlin-desktop/copyright" "$tmp/deb/usr/share/doc/tavlin-desktop/copyright" &&
      cmp "$tmp/rpm-root/usr/share/licenses/tavlin-desktop/THIRD-PARTY-NOTICES" \
        "$tmp/deb/usr/share/doc/tavlin-desktop/THIRD-PARTY-NOTICES" &&
      [[ ! -e $tmp/rpm-root/usr/share/man/man1/tavlin-desktop.1.gz ]]
  }
  check "the .rpm installed with --excludedocs keeps the licences" nodocs
fi
# Installable beyond Debian: symbol versions other than the toolchain's own (glibc, libstdc++,
# libgcc) are Debian's choices (libcurl's CURL_OPENSSL_4), and libsodium is linked in.
rpm_requires() {
  rpm -qpR "$rpm_file" 2>/dev/null >"$tmp/rpm.requires"
  grep -E '\.so[.0-9]*\([A-Za-z]' "$tmp/rpm.requires" | grep -vE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | tee "$tmp/debian-only"
  grep -q 'libgtk-3.so.0' "$tmp/rpm.requires" && grep -qx 'ca-certificates' "$tmp/rpm.requires" &&
    [[ ! -s $tmp/debian-only ]] && ! grep libsodium "$tmp/rpm.requires" &&
    rpm -qpi "$rpm_file" >"$tmp/rpm.info" 2>/dev/null && grep -q 'development stand-in' "$tmp/rpm.info"
}
check "the .rpm's requirements are computed from the executables and name no Debian-only symbol version" rpm_requires

# The unpacked .deb started as a user starts it: it writes its start-up lines and shows its tray
# icon (registered on the session bus only once the icon file was read).
cat >"$tmp/start.sh" <<'INNER'
launcher=$1 log=$2 version=$3 out=$4 class=$5
"$launcher" >"$out" 2>&1 &
pid=$!
up=no
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  if grep -q "Tavlin v$version starting" "$log" 2>/dev/null &&
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:org.kde.StatusNotifierItem-$pid-1" 2>/dev/null | grep -q true; then
    # Its windows' class names the desktop entry, whatever name it was started under.
    xdotool search --classname "^${class//./\\.}\$" >/dev/null && up=yes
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
  dbus-run-session -- xvfb-run -a bash "$tmp/start.sh" "$tmp/deb/usr/bin/tavlin-desktop" "$log" "$version" "$tmp/app.out" "$identifier" \
    2>"$tmp/session.err" &&
    grep -q "App Nap disabled" "$log" && grep -q "inactiveSchedulingPolicy set to None" "$log"
}
if started; then ok "the unpacked .deb starts under Xvfb, finds its icons, logs its start-up lines, its windows' class is $identifier"; else
  bad "the unpacked .deb starts under Xvfb, finds its icons, logs its start-up lines, its windows' class is $identifier"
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
    "$product/tavlin" "$product/tavlin_desktop" "$product/THIRD-PARTY-NOTICES" | sort | diff - "$tmp/archive.files" &&
    tar -xzOf "$dist/$archive" "$product/THIRD-PARTY-NOTICES" | cmp - "$tmp/deb/usr/share/doc/tavlin-desktop/THIRD-PARTY-NOTICES"
}
check "the update archive is one folder: the application directory, the notices and its self-update marker" archive_layout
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

# A copy from the package manager is never swapped: the check says why, before any download.
refuses() {
  (cd "$tmp/deb" && find . -type f -exec md5sum {} + | sort) >"$tmp/before" &&
    probe "$app_dir" >"$tmp/refuse.out" 2>&1
  local status=$?
  (cd "$tmp/deb" && find . -type f ! -name tavlin_update_probe -exec md5sum {} + | sort) >"$tmp/after"
  cat "$tmp/refuse.out"
  ((status == 1)) && grep -q "update it through the system's package manager" "$tmp/refuse.out" &&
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

# A real client in app/binaries wins over the stand-in even when the stand-in is asked for, and the
# packages then say nothing of a stand-in. (A client placed here by the test, removed on the way out.)
if [[ ! -e app/binaries/tavlin ]]; then
  trap 'rm -f "$repo/app/binaries/tavlin"' EXIT
  real_client() {
    printf '#!/bin/sh\n# the real client, as far as this test knows\n' >app/binaries/tavlin &&
      chmod 755 app/binaries/tavlin || return 1
    (cd "$build" && TAVLIN_PACKAGE_DEV_CLIENT=1 cpack --config CPackConfig.cmake -B "$tmp/real") >"$tmp/real.log" 2>&1
    local status=$?
    rm -f app/binaries/tavlin
    ((status == 0)) || { cat "$tmp/real.log"; return 1; }
    local real_deb real_rpm
    real_deb=$(ls "$tmp"/real/*.deb) real_rpm=$(ls "$tmp"/real/*.rpm)
    dpkg-deb -x "$real_deb" "$tmp/real/root"
    cmp "$tmp/real/root/usr/lib/tavlin-desktop/tavlin" - <<<'#!/bin/sh
# the real client, as far as this test knows' &&
      ! dpkg-deb -f "$real_deb" Description | grep 'stand-in' &&
      ! grep 'stand-in' "$tmp/real/root/usr/share/metainfo/$identifier.metainfo.xml" &&
      ! rpm -qpi "$real_rpm" 2>/dev/null | grep 'stand-in'
  }
  check "with a real client in app/binaries the packages hold it and mention no stand-in" real_client
fi

finish
