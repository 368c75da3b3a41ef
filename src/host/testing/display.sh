# A virtual display of its own for the checks and benchmarks of the real
# window; sourced by them. Never a fixed display number: other programs
# with displays of their own may run on the same machine.
#
# start_display DIR [SCREEN]: starts an Xvfb (its log in DIR/xvfb.log) with
# one screen of SCREEN (WIDTHxHEIGHTxDEPTH, 1280x900x24 unless given) and
# exports DISPLAY, XVFB_PID and XVFB_LOG; false when it did not start within
# a minute. It runs with -noreset: an X server resets itself as its last
# client leaves and drops a client that connects meanwhile, which a check
# that starts a program just as another one ended would meet.
start_display() {
  local dir="$1" screen="${2:-1280x900x24}" number=""
  local fdfile="$dir/display"
  mkdir -p "$dir"
  rm -f "$fdfile"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$fdfile" >"$dir/xvfb.log" 2>&1 &
  XVFB_PID=$!
  XVFB_LOG="$dir/xvfb.log"
  for _ in $(seq 1 600); do
    [ -s "$fdfile" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  number=$(tr -d '\n' <"$fdfile" 2>/dev/null)
  if [ -z "$number" ]; then
    echo "Xvfb did not start; its log:"
    cat "$XVFB_LOG"
    kill "$XVFB_PID" 2>/dev/null
    return 1
  fi
  export DISPLAY=":$number" XVFB_PID XVFB_LOG
}

# stop_display: ends the display of start_display.
stop_display() {
  kill "$XVFB_PID" 2>/dev/null
  wait "$XVFB_PID" 2>/dev/null
}

# display_report: the display's state, for the log of a failed check: whether
# its server runs, how many connections it holds (its listening sockets
# included) and the end of its log.
display_report() {
  [ -n "${XVFB_PID:-}" ] || return 0
  local sockets
  sockets=$(ls -l "/proc/$XVFB_PID/fd" 2>/dev/null | grep -c 'socket:')
  if kill -0 "$XVFB_PID" 2>/dev/null; then
    echo "       display $DISPLAY: Xvfb $XVFB_PID runs, $sockets sockets open (2 of them listening)"
  else
    echo "       display $DISPLAY: Xvfb $XVFB_PID has ended"
  fi
  [ -n "${XVFB_LOG:-}" ] && [ -f "$XVFB_LOG" ] && tail -n 5 "$XVFB_LOG" | sed 's/^/       xvfb: /'
  return 0
}
