#!/usr/bin/env bash
# Makes the release build and writes the packages into dist/: the Debian package, the RPM package
# and, given a minisign secret key, the signed update archive with its manifest.
#
#   TAVLIN_UPDATE_SECRET_KEY=PATH  minisign secret key without a password: also write the update
#                                  archive, its .minisig and latest.json
#   TAVLIN_UPDATE_BASE_URL=URL     where the archive will be published (default
#                                  https://releases.tavlin.dev/desktop/)
#   TAVLIN_UPDATE_NOTES=TEXT       the manifest's notes
#   TAVLIN_PACKAGE_DEV_CLIENT=1    package the development stand-in client when no real client is
#                                  in app/binaries/tavlin (for tests and demonstrations only)
set -euo pipefail
# Files made here carry their modes into the packages (the archive's marker, the .deb's members):
# the same whatever the builder's umask.
umask 022
cd "$(dirname "$0")/.."
# A clean machine has neither the compilers nor the page's packages yet.
scripts/setup.sh
root=$PWD
build=$root/build-release
dist=$root/dist

if [[ ! -e app/binaries/tavlin && ${TAVLIN_PACKAGE_DEV_CLIENT:-} != 1 ]]; then
  echo "package: no command-line client in app/binaries/tavlin. Place the real Tavlin client there;" >&2
  echo "package: TAVLIN_PACKAGE_DEV_CLIENT=1 packages the development stand-in instead (tests and demonstrations only)." >&2
  exit 1
fi

# The same sources give the same packages and archive, whoever builds them (umask, locale, time
# zone): every time stamp in them is at most the last commit's time (or the SOURCE_DATE_EPOCH given).
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Without the tests, their tools and the benchmarks, so no test library is needed.
cmake --preset release -DBUILD_TESTING=OFF >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build --preset release -j "$(nproc)" --target tavlin_desktop tavlin_dev_client tavlin_notices

version=$(grep -m1 '^set(CPACK_PACKAGE_VERSION ' "$build/CPackConfig.cmake" | sed 's/.*"\(.*\)")/\1/')
product=$(grep -m1 '^set(CPACK_PACKAGE_VENDOR ' "$build/CPackConfig.cmake" | sed 's/.*"\(.*\)")/\1/')

# dist/ holds this run's output only.
rm -rf "$dist"
mkdir -p "$dist"

echo "=== package: Debian and RPM packages"
(cd "$build" && cpack --config CPackConfig.cmake -B "$work/cpack" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
for f in "$work"/cpack/*.deb "$work"/cpack/*.rpm; do
  cp "$f" "$dist/"
  echo "package: dist/$(basename "$f")"
done

if [[ -z ${TAVLIN_UPDATE_SECRET_KEY:-} ]]; then
  echo "package: TAVLIN_UPDATE_SECRET_KEY is not set: no update archive, signature or latest.json written"
  exit 0
fi

echo "=== package: update archive"
case $(uname -m) in
  x86_64) target=linux-x86_64 ;;
  aarch64) target=linux-aarch64 ;;
  *) echo "package: no update target for $(uname -m)" >&2; exit 1 ;;
esac
archive=${product}_${version}_${target}.tar.gz
# The archive's one folder is the application directory exactly as installed, marked as one the
# application may update in place.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr --strip >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
mkdir -p "$work/stage"
mv "$work/root/usr/lib/tavlin-desktop" "$work/stage/$product"
cp "$work/root/usr/share/doc/tavlin-desktop/THIRD-PARTY-NOTICES" "$work/stage/$product/"
# It lists the application's own files: an update refuses a folder that holds anything else.
{
  printf 'This folder was unpacked from a %s update archive: the application updates it in place.\n' "$product"
  (cd "$work/stage/$product" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./|file: |')
} >"$work/self-update"
mv "$work/self-update" "$work/stage/$product/.self-update"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime \
  -cf - -C "$work/stage" "$product" | gzip -9 -n >"$dist/$archive"

# The trusted comment names the version and the target: the updater refuses an archive offered as
# another version or built for another target.
rm -f "$dist/$archive.minisig"
minisign -S -s "$TAVLIN_UPDATE_SECRET_KEY" -m "$dist/$archive" -x "$dist/$archive.minisig" \
  -t "$product $version $target" </dev/null >/dev/null

base_url=${TAVLIN_UPDATE_BASE_URL:-https://releases.tavlin.dev/desktop/}
[[ $base_url == */ ]] || base_url+=/
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\t'/\\t}
  s=${s//$'\r'/\\r}
  printf '"%s"' "$s"
}
cat >"$dist/latest.json" <<JSON
{
  "version": $(json_string "$version"),
  "notes": $(json_string "${TAVLIN_UPDATE_NOTES:-$product $version}"),
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$target": {
      "url": $(json_string "$base_url$archive"),
      "signature": "$(base64 -w0 "$dist/$archive.minisig")"
    }
  }
}
JSON
echo "package: dist/$archive"
echo "package: dist/$archive.minisig"
echo "package: dist/latest.json"
