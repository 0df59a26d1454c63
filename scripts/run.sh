#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANEL_BUILD_TESTS=OFF \
  -DORVANEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the window on a virtual display (xvfb-run)."
  echo "On a machine without a desktop, serve the stored ports with: build/release/bin/orvanel5d serve"
  exec xvfb-run -a build/release/bin/orvanel5 "$@"
fi
exec build/release/bin/orvanel5 "$@"
