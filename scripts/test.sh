#!/usr/bin/env bash
# Sets up, builds and runs every test: the default build (unit, integration, page and desktop
# tests), the ASan+UBSan build, the TSan build of the threaded suites, bounded fuzz runs, and the
# release build with its packages.
# CTest's summary of the default build is printed last.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

jobs=$(nproc)
failed=()
stage() { # stage NAME PRESET [ctest args...]
  local name=$1 preset=$2; shift 2
  echo "=== $name: configure and build ($preset)"
  if ! cmake --preset "$preset" >"build-$preset.configure.log" 2>&1; then
    cat "build-$preset.configure.log"; failed+=("$name (configure)"); return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then failed+=("$name (build)"); return; fi
  echo "=== $name: test"
  ctest --preset "$preset" "$@" || failed+=("$name")
}

stage "fuzz smoke" fuzz
stage "asan+ubsan" asan
stage "tsan" tsan
# The release build (-O3, where some compiler warnings only show), its packages and update archive,
# checked and installed as a user would. The page and desktop suites run in the default stage.
stage "release" release -LE "desktop|web|bench"
echo "=== packages: build and check the .deb, the .rpm and the signed update archive (release)"
tests/packaging/check_packages.sh || failed+=("packages")
stage "default" default
if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
