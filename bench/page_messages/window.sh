#!/usr/bin/env bash
# The page's messages in the real program: the page (the GTK module plays
# the person's part) sends one copy request, from its invoke until its
# answer, so the figures hold the page's JSON.stringify, the web engine's
# way to the program, the host's reading, the dispatcher and the copy's
# request reader. The request leaves out numberedNames on purpose: the
# reader reads every track path, then refuses, so nothing is copied and the
# answer is a short text. Cases, one launch of the program each, under one
# Xvfb of their own:
#   empty     no track paths: the baseline, measured in the same run;
#   small     10,000 tracks with everyday paths;
#   largest   the largest real message: 100,000 tracks whose paths have
#             three names of 255 bytes (Chinese, three bytes a character)
#             below a drive's folder;
#   at-bound  100,000 tracks with paths long enough to fill the message to
#             the bound (128 MiB).
# Prints per case the message's size, the milliseconds until the answer,
# those until the answer of a call the page sends right after it (one that
# the program answers at once on its main thread, so they tell how long the
# message keeps that thread), and the peak memory of the program and of its
# web process above the empty case's, each also per MB; then the ratio of
# the time per MB at the bound over the small message's, that of the next
# call's wait at the bound over the empty case's, and those of the memory
# per MB at the bound over the largest message's (a small message stays
# below the peak of the program's own start-up). A busy machine makes the times vary by a factor
# of two or more; the memory figures hold.
# Usage: bench/page_messages/window.sh [BUILD_DIR]   (default build/release)
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
PROGRAM="$BUILD/src/host/usb-velmarine"
MODULE="$BUILD/src/host/libvm_page_script.so"
for file in "$PROGRAM" "$MODULE"; do
  [ -e "$file" ] || { echo "bench/page_messages: $file is missing; build it first"; exit 1; }
done
MODULE="$(cd "$(dirname "$MODULE")" && pwd)/$(basename "$MODULE")"

work="$(mktemp -d /tmp/vm-bench-messages-XXXXXX)"
OUT="$work"
# shellcheck source=../../src/host/testing/window_check_helpers.sh
source "$ROOT/src/host/testing/window_check_helpers.sh"
# The page makes and sends a message at the bound, which may take a busy
# machine longer than the checks wait.
PATIENCE_S=600
start_display "$work" >/dev/null
program=""
trap '[ -n "$program" ] && kill "$program" 2>/dev/null; stop_display; rm -rf "$work"' EXIT

# The peak memory of process PID in MB.
peak_mb() { awk '/^VmHWM:/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }

# run NAME TRACKS PATH: one launch; the page makes TRACKS paths with the
# script expression PATH of i and sends them. Prints "MB MS NEXT_MS
# PROGRAM_MB WEB_MB".
run() {
  local name="$1" tracks="$2" path="$3" log="$work/$1.log"
  fresh_user "user-$name"
  local script="const host = window.__VELMARINE_HOST__;
const trackPaths = new Array($tracks);
for (let i = 0; i < $tracks; i++) trackPaths[i] = $path;
const request = { sourceRoot: '/m', targetPath: '/media/alex/PLAYER', folderName: 'USB Mix', trackPaths };
const encoder = new TextEncoder();
let bytes = 150;
for (const p of trackPaths) bytes += encoder.encode(p).length + 3;
// The page's own start-up has settled by then.
await host.invoke('list_drives');
await new Promise((resolve) => setTimeout(resolve, 8000));
const start = performance.now();
let ms = 0;
const answered = host.invoke('prepare_usb', { request }).then(() => 'answered', (error) => String(error))
  .then((outcome) => { ms = performance.now() - start; return outcome; });
const next = performance.now();
await host.invoke('get_update_state').catch(() => null);
const nextMs = performance.now() - next;
const outcome = await answered;
if (!outcome.endsWith('missing field \`numberedNames\`')) return 'unexpected: ' + outcome.slice(0, 200);
return (bytes / 1e6).toFixed(1) + ' ' + Math.round(ms) + ' ' + Math.round(nextMs);"
  GTK_MODULES="$MODULE" VM_PAGE_SCRIPT="$script" VM_PAGE_SCRIPT_LOG="$log" \
    "$PROGRAM" >"$work/$name-program.log" 2>&1 &
  program=$!
  local said web
  said="$(page_answer "$log" "$program" || true)"
  if ! [[ "$said" =~ ^[0-9.]+\ [0-9]+\ [0-9]+$ ]]; then
    echo "bench/page_messages: $name: the page said \"$said\"; see $work/$name-program.log" >&2
    return 1
  fi
  web="$(pgrep -P "$program" -x WebKitWebProces | head -1)"
  echo "$said $(peak_mb "$program") $(peak_mb "$web")"
  stop "$program" || true
  program=""
}

everyday="'/media/alex/MUSIC/Artist ' + (i % 100) + '/Album ' + (i % 10) + '/' + String(i).padStart(5, '0') + ' Title of track.mp3'"
name="(label) => label + ' ' + String(i).padStart(6, '0') + ' ' + '音'.repeat(80)"
longest="'/media/' + 'u'.repeat(32) + '/' + 'L'.repeat(15) + '/' + ($name)('Artist') + '/' + ($name)('Album') + '/' + ($name)('') + '.flac'"
filling="'/m/' + String(i).padStart(6, '0') + '/' + 'x'.repeat(1325)"

read -r _ _ base_next base_program base_web <<<"$(run empty 0 "''")"
printf "%-9s %8s %8s %9s %8s %11s %9s %11s %9s\n" case MB ms ms/MB "next ms" "program MB" "prog/MB" "web MB" "web/MB"
printf "%-9s %8s %8s %9s %8s\n" empty 0 - - "$base_next"
declare -A per_ms per_program per_web
for entry in "small 10000 $everyday" "largest 100000 $longest" "at-bound 100000 $filling"; do
  read -r case tracks path <<<"$entry"
  read -r mb ms next_ms program_mb web_mb <<<"$(run "$case" "$tracks" "$path")"
  program_mb=$((program_mb - base_program))
  web_mb=$((web_mb - base_web))
  per_ms[$case]=$(awk -v a="$ms" -v b="$mb" 'BEGIN { printf "%.2f", a / b }')
  per_program[$case]=$(awk -v a="$program_mb" -v b="$mb" 'BEGIN { printf "%.2f", a / b }')
  per_web[$case]=$(awk -v a="$web_mb" -v b="$mb" 'BEGIN { printf "%.2f", a / b }')
  [ "$case" = at-bound ] && next_at_bound="$next_ms"
  printf "%-9s %8s %8s %9s %8s %11s %9s %11s %9s\n" "$case" "$mb" "$ms" "${per_ms[$case]}" "$next_ms" "$program_mb" \
    "${per_program[$case]}" "$web_mb" "${per_web[$case]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "ratio time per MB at-bound/small: $(ratio "${per_ms[at-bound]}" "${per_ms[small]}")"
echo "ratio next call's wait at-bound/empty: $(ratio "$next_at_bound" "$base_next")"
echo "ratio program memory per MB at-bound/largest: $(ratio "${per_program[at-bound]}" "${per_program[largest]}")"
echo "ratio web process memory per MB at-bound/largest: $(ratio "${per_web[at-bound]}" "${per_web[largest]}")"
