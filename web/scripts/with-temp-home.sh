#!/bin/sh
# Runs a command with HOME and every XDG directory inside a fresh temporary directory.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/tavlin-web-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/state" "$dir/runtime"
chmod 700 "$dir/runtime"
HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_CACHE_HOME="$dir/cache" XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime" \
  XDG_CONFIG_DIRS="$dir/config" XDG_DATA_DIRS="$dir/data" TMPDIR="$dir" \
  "$@"
