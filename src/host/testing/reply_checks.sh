#!/usr/bin/env bash
# The same large reply, and other replies, reaching the page again and again
# in the real program: the page (the GTK module plays the person's part)
# scans one folder of 2,000 files back to back, then asks for the drives
# five times and sends a command that fails five times; the program must
# answer every call and end with exit code 0 when its window closes. Three
# runs. The first scans 110 times, and the program's memory (the resident
# size of its own process, the web engine's processes apart) after the
# 110th scan must be within 20 MB of its memory after the 10th: a reply
# that stayed in memory would add about 0.8 MB a scan. The other runs scan
# five times. Usage: reply_checks.sh BUILD_DIR OUT_DIR; prints one line per
# check and ends with "N passed, N failed". Needs DISPLAY (an Xvfb of its
# own).
set -u

BUILD="$1"
OUT="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=window_check_helpers.sh
source "$HERE/window_check_helpers.sh"

# 20 folders of 100 tagged tracks: every scan's reply is the same text of
# about 800 KB. The copies are written by one process (a process for each
# would take minutes on two busy cores).
library="$OUT/library"
rm -rf "$library"
clip="$OUT/clip.mp3"
ffmpeg -loglevel error -y -f lavfi -i anullsrc=r=44100:cl=mono -t 0.2 -c:a libmp3lame \
  -metadata title="A title of some length" -metadata artist="An artist of some length" \
  -metadata album="An album of some length" "$clip"
mkdir -p "$library/folder "{01..20}
tee "$library/folder "{01..20}"/track "{001..100}.mp3 <"$clip" >/dev/null

MODULE="$(cd "$BUILD/src/host" && pwd)/libvm_page_script.so"
# The growth allowed between the 10th and the last scan, in bytes.
ALLOWED_GROWTH=$((20 * 1024 * 1024))

# page_script SCANS: what the page does in one run. It answers what it was
# told, then "|" and the program's memory in bytes after the 10th scan and
# after the last (none with fewer than 10 scans): each time its resident
# size, then what malloc holds in use, which tells a figure that grew
# whether live memory grew.
page_script() {
  cat <<EOF
const host = window.__VELMARINE_HOST__;
const ask = (what) => window.webkit.messageHandlers.vmCheck.postMessage(what);
const memory = async () => (await ask('rss')) + ' ' + (await ask('malloc'));
const said = [];
let scanned = 0;
let after10 = '';
let afterAll = '';
for (let i = 1; i <= $1; i++) {
  const scan = await host.invoke('scan_library', { path: '$library' });
  if (scan.tracks.length === 2000) scanned++;
  if (i === 10) after10 = await memory();
}
if ($1 >= 10) afterAll = await memory();
said.push('scans of 2000: ' + scanned);
for (let i = 0; i < 5; i++) {
  const drives = await host.invoke('list_drives');
  said.push('drives ' + Array.isArray(drives));
}
for (let i = 0; i < 5; i++) {
  said.push(await host.invoke('scan_library', { path: '$library/missing' }).then(() => 'answered', () => 'refused'));
}
return said.join(', ') + '|' + after10 + ' ' + afterAll;
EOF
}
expected_after() {
  echo "scans of 2000: $1, drives true, drives true, drives true, drives true, drives true, refused, refused, refused, refused, refused"
}
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

for run in 1 2 3; do
  scans=5
  [ "$run" -eq 1 ] && scans=110
  fresh_user "replies-$run"
  script_log="$OUT/replies-$run-script.log"
  rm -f "$script_log"
  GTK_MODULES="$MODULE" VM_PAGE_SCRIPT="$(page_script "$scans")" VM_PAGE_SCRIPT_LOG="$script_log" \
    "$PROGRAM" >"$OUT/replies-$run.log" 2>&1 &
  program=$!
  answer=$(page_answer "$script_log" "$program")
  page_said="${answer%%|*}"
  if [ "$page_said" = "$(expected_after "$scans")" ]; then
    pass "run $run: every call of the page has its answer ($scans scans)"
  else
    fail "run $run: every call of the page has its answer (the page said \"$answer\"; see $OUT/replies-$run.log)"
  fi
  if [ "$scans" -ge 10 ]; then
    read -r after10 in_use10 after_all in_use_all <<<"${answer#*|}"
    check="run $run: the program's memory after $scans scans is within 20 MB of its memory after 10"
    if [[ "${after10:-}" =~ ^[1-9][0-9]*$ && "${after_all:-}" =~ ^[1-9][0-9]*$ ]]; then
      figures="$(mib "$after10") MB after 10, $(mib "$after_all") MB after $scans; malloc in use"
      figures="$figures $(mib "${in_use10:-0}") MB and $(mib "${in_use_all:-0}") MB"
      if [ $((after_all - after10)) -le "$ALLOWED_GROWTH" ]; then
        pass "$check ($figures)"
      else
        fail "$check ($figures)"
      fi
    else
      fail "$check (no figures: the page said \"$answer\")"
    fi
  fi
  closes_cleanly "$program" "run $run: the program ends with exit code 0 when its window closes" ||
    tail -n 20 "$OUT/replies-$run.log"
done
rm -rf "$library"

# A large folder, scanned a few times in a row as a person who loads it
# again does: 200 folders of 100 copies of the clip, 20,000 tracks, a reply
# of some 9 MB. The memory that went into a reply is freed once it is on
# its way, and the allocator must give it back: the program's memory after
# the last scan must be within 40 MB of its memory before the first (kept,
# it grows by a few tens of MB a scan, for each thread that built one).
large="$OUT/large library"
rm -rf "$large"
for folder in "$large/folder "{001..200}; do
  mkdir -p "$folder"
  tee "$folder/track "{001..100}.mp3 <"$clip" >/dev/null
done
LARGE_SCANS=4
LARGE_ALLOWED_GROWTH=$((40 * 1024 * 1024))
large_script() {
  cat <<EOF
const host = window.__VELMARINE_HOST__;
const ask = (what) => window.webkit.messageHandlers.vmCheck.postMessage(what);
const before = await ask('rss');
let scanned = 0;
for (let i = 1; i <= $LARGE_SCANS; i++) {
  const scan = await host.invoke('scan_library', { path: '$large' });
  if (scan.tracks.length === 20000) scanned++;
}
// The memory is given back once the reply is on its way, off the window's thread.
await new Promise((resolve) => setTimeout(resolve, 1000));
return 'scans of 20000: ' + scanned + '|' + before + ' ' + (await ask('rss')) + ' ' + (await ask('malloc'));
EOF
}
fresh_user "replies-large"
script_log="$OUT/replies-large-script.log"
rm -f "$script_log"
GTK_MODULES="$MODULE" VM_PAGE_SCRIPT="$(large_script)" VM_PAGE_SCRIPT_LOG="$script_log" \
  "$PROGRAM" >"$OUT/replies-large.log" 2>&1 &
program=$!
answer=$(page_answer "$script_log" "$program")
check="large folder: the program's memory after $LARGE_SCANS scans of 20,000 tracks is within 40 MB of its memory before them"
read -r before after in_use <<<"${answer#*|}"
if [ "${answer%%|*}" != "scans of 20000: $LARGE_SCANS" ] || ! [[ "${before:-}" =~ ^[1-9][0-9]*$ && "${after:-}" =~ ^[1-9][0-9]*$ ]]; then
  fail "$check (the page said \"$answer\"; see $OUT/replies-large.log)"
else
  figures="$(mib "$before") MB before, $(mib "$after") MB after, $(mib $((after - before))) MB more; malloc in use $(mib "${in_use:-0}") MB"
  if [ $((after - before)) -le "$LARGE_ALLOWED_GROWTH" ]; then
    pass "$check ($figures)"
  else
    fail "$check ($figures)"
  fi
fi
closes_cleanly "$program" "large folder: the program ends with exit code 0 when its window closes" ||
  tail -n 20 "$OUT/replies-large.log"
rm -rf "$large"

echo "${passed} passed, ${failed} failed"
