#!/usr/bin/env bash
# Sets up, builds and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/bin/tavlin --port "${1:-3000}"
