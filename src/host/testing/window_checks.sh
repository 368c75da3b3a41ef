#!/usr/bin/env bash
# Checks of the real program under a virtual display, as a person would see
# it. Usage: window_checks.sh BUILD_DIR OUT_DIR. Prints one line per check
# and ends with "N passed, N failed". Needs DISPLAY (an Xvfb of its own).
set -u

BUILD="$1"
OUT="$2"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
# shellcheck source=window_check_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/window_check_helpers.sh"

fresh_user first
"$PROGRAM" >"$OUT/first.log" 2>&1 &
first=$!

if "$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS" >/dev/null; then
  pass "the main window appears once the page has called frontend_ready"
else
  fail "the main window appears once the page has called frontend_ready"
fi

# The page paints once the window is shown: look until it has, or for half
# a minute at most (a slow, busy machine takes its time).
shot="$OUT/main-window.png"
colour=""
for _ in $(seq 1 60); do
  import -window root "$shot" 2>/dev/null
  # A point of the window's left margin below the header, away from the card
  # in the middle and from the interface's panels.
  colour=$(convert "$shot" -format '%[hex:p{8,600}]' info: 2>/dev/null | cut -c1-6)
  [ "$colour" = "F6F7F9" ] && break
  sleep 0.5
done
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
wait_exit "$second" "$PATIENCE_S"
code=$?
if [ "$code" -eq 0 ]; then
  pass "a second start hands over and ends with exit code 0"
else
  fail "a second start hands over and ends with exit code 0 (got $code)"
fi
if kill -0 "$first" 2>/dev/null && "$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS" >/dev/null; then
  pass "the hand-over brings the first copy's window back on screen"
else
  fail "the hand-over brings the first copy's window back on screen"
fi

closes_cleanly "$first" "closing the window ends the program with exit code 0"
if grep -q "ERROR: AddressSanitizer\|runtime error" "$OUT/first.log" "$OUT/second.log"; then
  fail "no sanitizer report from either copy (see $OUT/*.log)"
else
  pass "no sanitizer report from either copy"
fi

# After the first copy has gone, the next start is a first start again. It
# is started under another name: the window's class, by which launchers
# group the window with the desktop entry, does not follow that name.
ln -sf "$PROGRAM" "$OUT/started-under-another-name"
"$OUT/started-under-another-name" >"$OUT/third.log" 2>&1 &
third=$!
if id=$("$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS"); then
  pass "a start after the running copy ended opens its own window"
  wm_class=""
  for _ in $(seq 1 $((PATIENCE_S * 10))); do
    wm_class=$(xprop -id "$id" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = ".*", "\(.*\)"$/\1/p')
    [ -n "$wm_class" ] && break
    sleep 0.1
  done
  entry_class=$(sed -n 's/^StartupWMClass=//p' "$SOURCE/config/usb-velmarine.desktop")
  if [ -n "$entry_class" ] && [ "$wm_class" = "$entry_class" ]; then
    pass "the main window's class is the desktop entry's StartupWMClass ($entry_class)"
  else
    fail "the main window's class is the desktop entry's StartupWMClass (window: '$wm_class', entry: '$entry_class')"
  fi
else
  fail "a start after the running copy ended opens its own window (its output follows)"
  tail -n 20 "$OUT/third.log"
fi
"$TOOL" close "$TITLE"
wait_exit "$third" "$PATIENCE_S" || stop "$third"

# A host that cannot be built (here: a runtime folder whose socket path is
# too long for the single-instance socket) shows the failure box; once it
# is dismissed the program ends with exit code 0.
fresh_user failing
long="$OUT/failing/run/$(printf 'r%.0s' $(seq 1 120))"
mkdir -p "$long"
chmod 700 "$long"
XDG_RUNTIME_DIR="$long" "$PROGRAM" >"$OUT/failing.log" 2>&1 &
failing=$!
if "$TOOL" wait-mapped "Startup failed" "$PATIENCE_MS" >/dev/null; then
  pass "a host that cannot start shows the box captioned \"Startup failed\""
  import -window root "$OUT/startup-failed.png" 2>/dev/null
  "$TOOL" close "Startup failed"
else
  fail "a host that cannot start shows the box captioned \"Startup failed\""
fi
wait_exit "$failing" "$PATIENCE_S"
code=$?
if [ "$code" -eq 0 ]; then
  pass "after the failure box the program ends with exit code 0"
else
  fail "after the failure box the program ends with exit code 0 (got $code)"
  stop "$failing"
fi

# The start-up splash: a window of its own, found by its class, from the
# first moment of start-up until the main window is shown; closing it
# before then abandons start-up.
SPLASH_CLASS="RADUvozuvuvoStartup"
SPLASH_TITLE="USB Velmarine · Starting"

# splash_text_layout SHOT "X Y W H": what is drawn on the splash's face in
# SHOT: "LEFT RIGHT" (the margins of the box around the ink, within the
# window), then each band of rows with ink as "FIRST-LAST".
splash_text_layout() {
  local x y w h crop
  read -r x y w h <<<"$2"
  crop=(-crop "${w}x${h}+${x}+${y}" +repage)
  convert "$1" "${crop[@]}" -fuzz 20% -trim -format "%X %w $w" info: 2>/dev/null |
    tr -d '+' | awk '{ printf "%d %d", $1, $3 - $1 - $2 }'
  convert "$1" "${crop[@]}" -colorspace gray -scale "1x${h}!" -depth 8 txt:- 2>/dev/null |
    awk -F'[,:() ]+' '/^0,/ {
        ink = $4 < 239
        if (ink && start < 0) start = $2
        if (!ink && start >= 0) { printf " %d-%d", start, $2 - 1; start = -1 }
      }
      BEGIN { start = -1 }
      END { if (start >= 0) printf " %d-end", start; print "" }'
}

# splash_first_text_ok LAYOUT WINDOW_WIDTH: the first text as laid out at
# the window's scale (the text area at 18, 28 of a 500-wide window at 96
# DPI, 16-pixel type): the name line from the area's top, one empty line,
# the loading line, and no more; the ink centred in the text area.
splash_first_text_ok() {
  local left right first second extra scale
  read -r left right first second extra <<<"$1"
  [ -n "$second" ] && [ -z "$extra" ] || return 1
  scale=$(($2 * 100 / 500))
  local area_left=$((18 * scale / 100)) area_right=$(($2 - 468 * scale / 100))
  local top=${first%-*} gap=$((${second%-*} - ${first#*-}))
  [ "$top" -ge $((28 * scale / 100)) ] && [ "$top" -le $((44 * scale / 100)) ] &&
    [ "$gap" -ge $((16 * scale / 100)) ] &&
    [ $(((left - area_left) - (right - area_right))) -le 6 ] &&
    [ $(((right - area_right) - (left - area_left))) -le 6 ]
}

splash_checks() {
  local program id title geometry width layout shot code tries
  fresh_user splash
  "$PROGRAM" >"$OUT/splash.log" 2>&1 &
  program=$!
  if ! id=$("$TOOL" wait-mapped-class "$SPLASH_CLASS" "$PATIENCE_MS"); then
    fail "the splash window (class $SPLASH_CLASS) appears at start-up"
    stop "$program"
    return
  fi
  if "$TOOL" wait-mapped "$TITLE" 0 >/dev/null; then
    fail "the splash window (class $SPLASH_CLASS) appears before the main window"
  else
    pass "the splash window (class $SPLASH_CLASS) appears before the main window"
  fi
  title=$("$TOOL" title "$id")
  if [ "$title" = "$SPLASH_TITLE" ]; then
    pass "the splash is titled \"$SPLASH_TITLE\""
  else
    fail "the splash is titled \"$SPLASH_TITLE\" (found \"$title\")"
  fi

  # Its text is drawn just after it maps: look again while it is up.
  geometry=$("$TOOL" geometry "$id")
  width=$(cut -d' ' -f3 <<<"$geometry")
  shot="$OUT/splash-window.png"
  layout=""
  for ((tries = 0; tries < 50; tries++)); do
    "$TOOL" wait-gone "$id" 0 && break
    import -window root "$shot" 2>/dev/null
    layout=$(splash_text_layout "$shot" "$geometry")
    splash_first_text_ok "$layout" "$width" && break
    sleep 0.1
  done
  if splash_first_text_ok "$layout" "$width"; then
    pass "the splash shows its first text in three centred lines (screenshot $shot)"
  else
    fail "the splash shows its first text in three centred lines (found \"$layout\" in \"$geometry\", screenshot $shot)"
  fi

  if "$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS" >/dev/null && "$TOOL" wait-gone "$id" "$PATIENCE_MS"; then
    pass "the splash is gone once the main window is shown"
  else
    fail "the splash is gone once the main window is shown"
  fi
  "$TOOL" close "$TITLE"
  wait_exit "$program" "$PATIENCE_S" || stop "$program"

  fresh_user splash-close
  "$PROGRAM" >"$OUT/splash-close.log" 2>&1 &
  program=$!
  if id=$("$TOOL" wait-mapped-class "$SPLASH_CLASS" "$PATIENCE_MS"); then
    "$TOOL" close-id "$id"
    wait_exit "$program" "$PATIENCE_S"
    code=$?
  else
    code="no splash"
  fi
  if [ "$code" = 0 ]; then
    pass "closing the splash before the page is ready ends the program with exit code 0"
  else
    fail "closing the splash before the page is ready ends the program with exit code 0 (got $code)"
    stop "$program"
  fi

  fresh_user splash-no-display
  env -u DISPLAY "$PROGRAM" >"$OUT/splash-no-display.log" 2>&1 &
  program=$!
  wait_exit "$program" "$PATIENCE_S"
  code=$?
  if [ "$code" -eq 0 ] && grep -q "Startup failed" "$OUT/splash-no-display.log"; then
    pass "without a display start-up goes on without a splash to the failure text and exit code 0"
  else
    fail "without a display start-up goes on without a splash to the failure text and exit code 0 (got $code)"
    stop "$program"
  fi

  if grep -q "ERROR: AddressSanitizer\|runtime error" "$OUT"/splash*.log; then
    fail "no sanitizer report from the splash runs (see $OUT/splash*.log)"
  else
    pass "no sanitizer report from the splash runs"
  fi
}
splash_checks

# The window closed while a long command is still running: the page has
# sent a scan of a large folder (the GTK module plays the person's part) and
# waits for its reply when the person closes the window. The program ends at
# once with exit code 0; the scan's worker does not hold it up, and nothing
# reaches GTK or JavaScriptCore after the window has gone.
fresh_user pending
# GTK takes a module by its absolute path.
MODULE="$(cd "$BUILD/src/host" && pwd)/libvm_page_script.so"
library="$OUT/pending/library"
for d in $(seq 1 80); do
  mkdir -p "$library/d$d"
  (cd "$library/d$d" && touch $(seq -f 't%03g.mp3' 1 500))
done
script_log="$OUT/pending-script.log"
rm -f "$script_log"
# The quick command is answered only after the host has taken the scan,
# which the page sent first; "pending" means the scan still runs then.
page_script="const host = window.__VELMARINE_HOST__;
const scan = host.invoke('scan_library', { path: '$library' }).then(() => 'answered', () => 'answered');
await host.invoke('cancel_operation');
return await Promise.race([scan, Promise.resolve('pending')]);"
GTK_MODULES="$MODULE" VM_PAGE_SCRIPT="$page_script" VM_PAGE_SCRIPT_LOG="$script_log" \
  "$PROGRAM" >"$OUT/pending.log" 2>&1 &
pending=$!
"$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS" >/dev/null
page_said=$(page_answer "$script_log" "$pending")
if [ "$page_said" = "pending" ]; then
  pass "the page waits for a long scan"
else
  fail "the page waits for a long scan (the page said \"$page_said\"; module $MODULE)"
fi
closes_cleanly "$pending" "closing the window while the scan runs ends the program with exit code 0"
if grep -q "ERROR: AddressSanitizer\|runtime error\|CRITICAL" "$OUT/pending.log"; then
  fail "no sanitizer report or toolkit error after the window closed (see $OUT/pending.log)"
else
  pass "no sanitizer report or toolkit error after the window closed"
fi
rm -rf "$library"

# Without a window manager nothing fits the window to the screen: on a
# screen of 860x600 of its own, smaller than the window's configured size
# and its smallest height, the main window opens wholly on the screen.
small_screen_check() {
  local outer_display="$DISPLAY" outer_pid="$XVFB_PID" outer_log="$XVFB_LOG"
  local check="the main window opens within the work area of a screen of 860x600 without a window manager"
  local program id x y w h
  if ! start_display "$OUT/small-screen" 860x600x24; then
    fail "$check (its display did not start)"
    export DISPLAY="$outer_display" XVFB_PID="$outer_pid" XVFB_LOG="$outer_log"
    return
  fi
  fresh_user small-screen
  "$PROGRAM" >"$OUT/small-screen.log" 2>&1 &
  program=$!
  if id=$("$TOOL" wait-mapped "$TITLE" "$PATIENCE_MS"); then
    read -r x y w h <<<"$("$TOOL" geometry "$id")"
    # The shot once the page has painted (its background at the window's foot).
    for _ in $(seq 1 60); do
      import -window root "$OUT/small-screen.png" 2>/dev/null
      [ "$(convert "$OUT/small-screen.png" -format '%[hex:p{8,590}]' info: 2>/dev/null | cut -c1-6)" = "F6F7F9" ] && break
      sleep 0.5
    done
    if [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 860 ] && [ $((y + h)) -le 600 ]; then
      pass "$check (${w}x${h} at $x,$y; screenshot $OUT/small-screen.png)"
    else
      fail "$check (${w}x${h} at $x,$y; screenshot $OUT/small-screen.png)"
    fi
  else
    fail "$check (no window was shown; its output follows)"
    tail -n 20 "$OUT/small-screen.log"
  fi
  "$TOOL" close "$TITLE"
  wait_exit "$program" "$PATIENCE_S" || stop "$program"
  stop_display
  export DISPLAY="$outer_display" XVFB_PID="$outer_pid" XVFB_LOG="$outer_log"
}
small_screen_check

echo "${passed} passed, ${failed} failed"
