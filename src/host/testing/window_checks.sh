#!/usr/bin/env bash
# Checks of the real program under a virtual display, as a person would see
# it. Usage: window_checks.sh BUILD_DIR OUT_DIR. Prints one line per check
# and ends with "N passed, N failed". Needs DISPLAY (an Xvfb of its own).
set -u

BUILD="$1"
OUT="$2"
PROGRAM="$BUILD/src/host/usb-velmarine"
TOOL="$BUILD/src/host/vm_x11_tool"
TITLE="USB Velmarine"
passed=0
failed=0
mkdir -p "$OUT"

pass() { passed=$((passed + 1)); echo "  ok   $1"; }
fail() { failed=$((failed + 1)); echo "  FAIL $1"; }

# A fresh user: its own data, cache and runtime folders.
fresh_user() {
  local home="$OUT/$1"
  rm -rf "$home"
  mkdir -p "$home/data" "$home/cache" "$home/config" "$home/run"
  chmod 700 "$home/run"
  export XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
  export XDG_RUNTIME_DIR="$home/run"
}

# wait_exit PID SECONDS: the exit code, or 255 after the time limit.
wait_exit() {
  local pid="$1" limit=$(( $2 * 10 ))
  for ((i = 0; i < limit; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      return $?
    fi
    sleep 0.1
  done
  return 255
}

stop() { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; }

fresh_user first
"$PROGRAM" >"$OUT/first.log" 2>&1 &
first=$!

if "$TOOL" wait-mapped "$TITLE" 30000 >/dev/null; then
  pass "the main window appears once the page has called frontend_ready"
else
  fail "the main window appears once the page has called frontend_ready"
fi

# The page paints within a moment of the window being shown.
sleep 1.5
shot="$OUT/main-window.png"
import -window root "$shot" 2>/dev/null
# A point of the window's margin, away from the card or root in the middle.
colour=$(convert "$shot" -format '%[hex:p{20,20}]' info: 2>/dev/null | cut -c1-6)
if [ "$colour" = "F6F7F9" ]; then
  pass "the window shows the page on #F6F7F9 (screenshot $shot)"
else
  fail "the window shows the page on #F6F7F9 (found #$colour, screenshot $shot)"
fi

# Take the window off the screen, as minimising does, so that the hand-over
# has something to bring back.
"$TOOL" unmap "$TITLE"
sleep 0.5

"$PROGRAM" >"$OUT/second.log" 2>&1 &
second=$!
wait_exit "$second" 20
code=$?
if [ "$code" -eq 0 ]; then
  pass "a second start hands over and ends with exit code 0"
else
  fail "a second start hands over and ends with exit code 0 (got $code)"
fi
if kill -0 "$first" 2>/dev/null && "$TOOL" wait-mapped "$TITLE" 5000 >/dev/null; then
  pass "the hand-over brings the first copy's window back on screen"
else
  fail "the hand-over brings the first copy's window back on screen"
fi

"$TOOL" close "$TITLE"
wait_exit "$first" 20
code=$?
if [ "$code" -eq 0 ]; then
  pass "closing the window ends the program with exit code 0"
else
  fail "closing the window ends the program with exit code 0 (got $code)"
  stop "$first"
fi
if grep -q "ERROR: AddressSanitizer\|runtime error" "$OUT/first.log" "$OUT/second.log"; then
  fail "no sanitizer report from either copy (see $OUT/*.log)"
else
  pass "no sanitizer report from either copy"
fi

# After the first copy has gone, the next start is a first start again.
"$PROGRAM" >"$OUT/third.log" 2>&1 &
third=$!
if "$TOOL" wait-mapped "$TITLE" 30000 >/dev/null; then
  pass "a start after the running copy ended opens its own window"
else
  fail "a start after the running copy ended opens its own window (its output follows)"
  tail -n 20 "$OUT/third.log"
fi
"$TOOL" close "$TITLE"
wait_exit "$third" 20 || stop "$third"

# A host that cannot be built (here: a runtime folder whose socket path is
# too long for the single-instance socket) shows the failure box; once it
# is dismissed the program ends with exit code 0.
fresh_user failing
long="$OUT/failing/run/$(printf 'r%.0s' $(seq 1 120))"
mkdir -p "$long"
chmod 700 "$long"
XDG_RUNTIME_DIR="$long" "$PROGRAM" >"$OUT/failing.log" 2>&1 &
failing=$!
if "$TOOL" wait-mapped "Startup failed" 30000 >/dev/null; then
  pass "a host that cannot start shows the box captioned \"Startup failed\""
  import -window root "$OUT/startup-failed.png" 2>/dev/null
  "$TOOL" close "Startup failed"
else
  fail "a host that cannot start shows the box captioned \"Startup failed\""
fi
wait_exit "$failing" 20
code=$?
if [ "$code" -eq 0 ]; then
  pass "after the failure box the program ends with exit code 0"
else
  fail "after the failure box the program ends with exit code 0 (got $code)"
  stop "$failing"
fi

echo "${passed} passed, ${failed} failed"
