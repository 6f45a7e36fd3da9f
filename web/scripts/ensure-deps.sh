#!/bin/sh
# Installs the page's npm packages when node_modules does not match package-lock.json
# (the same stamp as scripts/setup.sh, so the two agree).
set -eu
cd "$(dirname "$0")/.."
stamp=node_modules/.tavlin-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund
  cp package-lock.json "$stamp"
fi
