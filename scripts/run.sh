#!/usr/bin/env bash
# Builds the program (release preset) and starts it. Installs what it needs
# first (scripts/setup.sh). Without a display it starts a virtual one (Xvfb)
# and says so; the window then exists only there.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target usb-velmarine

PROGRAM="$ROOT/build/release/src/host/usb-velmarine"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display found; starting the program on a virtual display (Xvfb)."
  echo "run: the window is not visible on this screen; end the program with Ctrl+C."
  exec xvfb-run --auto-servernum --server-args="-screen 0 1280x900x24 -nolisten tcp" "$PROGRAM"
fi
exec "$PROGRAM"
