# What the checks of the real program share; sourced by them once BUILD (the
# build folder) and OUT (the folder for their logs) are set.

BUILD="$(cd "$BUILD" && pwd)"
PROGRAM="$BUILD/src/host/usb-velmarine"
TOOL="$BUILD/src/host/vm_x11_tool"
TITLE="USB Velmarine"
passed=0
failed=0
mkdir -p "$OUT"
# shellcheck source=display.sh
source "$(dirname "${BASH_SOURCE[0]}")/display.sh"

# Bounds on waits, in milliseconds and seconds: generous, since a slow and
# busy machine starts a sanitized program slowly; a check that passes never
# waits for them.
PATIENCE_MS=120000
PATIENCE_S=120

pass() { passed=$((passed + 1)); echo "  ok   $1"; }
# A failure comes with the state of the display, which the check needed.
fail() {
  failed=$((failed + 1))
  echo "  FAIL $1"
  display_report
}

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

# page_answer LOG PID: the first line the page script module wrote to LOG,
# once it has, while the program PID runs (empty once it has ended without).
page_answer() {
  for _ in $(seq 1 $((PATIENCE_S * 10))); do
    [ -s "$1" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  head -1 "$1" 2>/dev/null
}

# closes_cleanly PID CHECK: closes the main window as its close button does;
# the check CHECK passes when the program PID then ends with exit code 0,
# and otherwise fails (false) once the program is stopped.
closes_cleanly() {
  local code
  "$TOOL" close "$TITLE"
  wait_exit "$1" "$PATIENCE_S"
  code=$?
  if [ "$code" -eq 0 ]; then
    pass "$2"
    return 0
  fi
  fail "$2 (got $code)"
  stop "$1"
  return 1
}
