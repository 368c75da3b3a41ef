#!/usr/bin/env bash
# Start-up time of the program: from launch until its main window is mapped
# (which happens when the page has called frontend_ready), against a baseline
# measured in the same run: a bare GTK window with a WebKit web view that
# shows itself once a blank page has loaded. Both run under one Xvfb of
# their own, alternately, so that machine noise hits both alike.
# Usage: bench/startup/run.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
ROUNDS="${2:-7}"
TOOL="$BUILD/src/host/vm_x11_tool"
for binary in "$TOOL" "$BUILD/src/host/usb-velmarine" "$BUILD/src/host/vm_blank_window"; do
  [ -x "$binary" ] || { echo "bench/startup: $binary is missing; build it first"; exit 1; }
done

work="$(mktemp -d /tmp/vm-bench-startup-XXXXXX)"
# shellcheck source=../../src/host/testing/display.sh
source "$ROOT/src/host/testing/display.sh"
start_display "$work"
trap 'stop_display; rm -rf "$work"' EXIT

# A fresh user for each launch of the program: first-launch cost every time,
# and no running copy to hand over to.
launch_program() {
  local home="$work/user-$1"
  mkdir -p "$home/data" "$home/cache" "$home/run"
  chmod 700 "$home/run"
  XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" \
    "$TOOL" launch-until-mapped "USB Velmarine" 60000 -- "$BUILD/src/host/usb-velmarine"
}
launch_baseline() {
  "$TOOL" launch-until-mapped "Blank baseline" 60000 -- "$BUILD/src/host/vm_blank_window"
}

# One warm-up of each: the first launch on a machine fills the disk cache.
launch_baseline >/dev/null
launch_program warmup >/dev/null

baseline=()
program=()
for round in $(seq 1 "$ROUNDS"); do
  baseline+=("$(launch_baseline)")
  program+=("$(launch_program "$round")")
  sleep 0.3
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
b=$(median "${baseline[@]}")
p=$(median "${program[@]}")
echo "launch to window shown, median of $ROUNDS (ms)"
echo "  baseline (bare GTK + WebKit, blank page): $b   [${baseline[*]}]"
echo "  usb-velmarine (page calls frontend_ready): $p   [${program[*]}]"
awk -v p="$p" -v b="$b" 'BEGIN { printf "  ratio program / baseline: %.2f\n", p / b }'
