#!/usr/bin/env bash
# The same large reply, and other replies, reaching the page again and again
# in the real program: the page (the GTK module plays the person's part)
# scans one folder of 2,000 files five times back to back, then asks for the
# drives five times and sends a command that fails five times; the program
# must answer every call and end with exit code 0 when its window closes.
# Three runs. Usage: reply_checks.sh BUILD_DIR OUT_DIR; prints one line per
# check and ends with "N passed, N failed". Needs DISPLAY (an Xvfb of its own).
set -u

BUILD="$1"
OUT="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=window_check_helpers.sh
source "$HERE/window_check_helpers.sh"

# 20 folders of 100 tagged tracks: every scan's reply is the same text of
# about 600 KB.
library="$OUT/library"
rm -rf "$library"
mkdir -p "$library"
clip="$OUT/clip.mp3"
ffmpeg -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=mono -t 0.2 -c:a libmp3lame \
  -metadata title="A title of some length" -metadata artist="An artist of some length" \
  -metadata album="An album of some length" "$clip"
for d in $(seq -w 1 20); do
  mkdir -p "$library/folder $d"
  for t in $(seq -w 1 100); do cp "$clip" "$library/folder $d/track $t.mp3"; done
done

MODULE="$(cd "$BUILD/src/host" && pwd)/libvm_page_script.so"
page_script="const host = window.__VELMARINE_HOST__;
const said = [];
for (let i = 0; i < 5; i++) {
  const scan = await host.invoke('scan_library', { path: '$library' });
  said.push('scan ' + scan.tracks.length);
}
for (let i = 0; i < 5; i++) {
  const drives = await host.invoke('list_drives');
  said.push('drives ' + Array.isArray(drives));
}
for (let i = 0; i < 5; i++) {
  said.push(await host.invoke('scan_library', { path: '$library/missing' }).then(() => 'answered', () => 'refused'));
}
return said.join(', ');"
expected="scan 2000, scan 2000, scan 2000, scan 2000, scan 2000, drives true, drives true, drives true, drives true, drives true, refused, refused, refused, refused, refused"

for run in 1 2 3; do
  fresh_user "replies-$run"
  script_log="$OUT/replies-$run-script.log"
  rm -f "$script_log"
  GTK_MODULES="$MODULE" VM_PAGE_SCRIPT="$page_script" VM_PAGE_SCRIPT_LOG="$script_log" \
    "$PROGRAM" >"$OUT/replies-$run.log" 2>&1 &
  program=$!
  page_said=$(page_answer "$script_log" "$program")
  if [ "$page_said" = "$expected" ]; then
    pass "run $run: every call of the page has its answer"
  else
    fail "run $run: every call of the page has its answer (the page said \"$page_said\"; see $OUT/replies-$run.log)"
  fi
  closes_cleanly "$program" "run $run: the program ends with exit code 0 when its window closes" ||
    tail -n 20 "$OUT/replies-$run.log"
done
rm -rf "$library"

echo "${passed} passed, ${failed} failed"
