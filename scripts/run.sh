#!/usr/bin/env bash
# Sets up, builds and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# Until the desktop executable exists: the development client's default run for a local port.
exec build/bin/tavlin http "${1:-3000}" --inspect 4040 --json
