#!/usr/bin/env bash
# What a web process that ends soon after its start does to the program:
# the real host (vm_web_process_kill, one trial per run) has a web process
# of its page killed a chosen time after it appeared, the page's first one
# or the one started for the page loaded again after a live page's process
# was killed, and loads the page again at once or after a wait. For each
# case, delay and wait it prints how many trials the program survived (the
# page came back), how many ended it (a crash inside the web engine) and
# how many left no page. Runs under an Xvfb of its own.
# Usage: bench/web_process/run.sh BUILD_DIR [TRIALS] [WAITS_MS] [DELAYS_MS]
set -u
BUILD="$(cd "$1" && pwd)"
TRIALS="${2:-10}"
WAITS="${3:-0 500}"
DELAYS="${4:-0 50 100 150 200 300 400 600 800 1000 1200}"
PROBE="$BUILD/bench/web_process/vm_web_process_kill"
[ -x "$PROBE" ] || { echo "$PROBE is missing: build the release preset first"; exit 1; }
OUT="$BUILD/bench-web-process"
mkdir -p "$OUT"
# shellcheck source=../../src/host/testing/display.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../src/host/testing/display.sh"
start_display "$OUT" || exit 1
trap stop_display EXIT
for name in data cache config run; do mkdir -p "$OUT/user/$name"; done
chmod 700 "$OUT/user/run"
export XDG_DATA_HOME="$OUT/user/data" XDG_CACHE_HOME="$OUT/user/cache" XDG_CONFIG_HOME="$OUT/user/config"
export XDG_RUNTIME_DIR="$OUT/user/run"

printf '%-9s %8s %8s %9s %8s %5s\n' case delay_ms wait_ms survived crashed hung
for which in first reloaded; do
  for delay in $DELAYS; do
    declare -A survived=() crashed=() hung=()
    for wait in $WAITS; do survived[$wait]=0 crashed[$wait]=0 hung[$wait]=0; done
    # The waits taken in turn within each trial, so that a change in the
    # machine's load falls on them all alike.
    for _ in $(seq 1 "$TRIALS"); do
      for wait in $WAITS; do
        # In a command substitution whose errors go nowhere, so that the
        # shell says nothing of a crash.
        code=$( { timeout 120 "$PROBE" "$which" "$delay" "$wait" >"$OUT/last.out" 2>"$OUT/last.err"; echo $?; } 2>/dev/null)
        if [ "$code" -eq 0 ]; then
          survived[$wait]=$((survived[$wait] + 1))
        elif [ "$code" -gt 128 ] && [ "$code" -ne 137 ] && [ "$code" -ne 143 ]; then
          crashed[$wait]=$((crashed[$wait] + 1))
          grep -v dconf "$OUT/last.err" | grep -m1 "ERROR\|CRITICAL" >>"$OUT/crashes.log"
        else
          hung[$wait]=$((hung[$wait] + 1))
          { echo "$which $delay $wait: exit $code"; cat "$OUT/last.out"; } >>"$OUT/hung.log"
        fi
      done
    done
    for wait in $WAITS; do
      printf '%-9s %8s %8s %9s %8s %5s\n' "$which" "$delay" "$wait" "${survived[$wait]}" "${crashed[$wait]}" "${hung[$wait]}"
    done
  done
done
