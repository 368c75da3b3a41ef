#!/usr/bin/env bash
# Runs the fuzz targets of fuzz/ (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) for as long as asked.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--keep] [--out DIR] [TARGET...]
#
#   --time SECONDS  how long each target runs (default 60)
#   --jobs N        how many targets run at once (default 3)
#   --keep          keep what the run found in the repository: entries that
#                   reach code the seeds do not go to fuzz/corpus/TARGET (none
#                   over 64 KiB), and the input of every crash, hang or memory
#                   blow-up goes to fuzz/regressions/TARGET, which the
#                   ordinary tests replay (ctest -R fuzz_replay)
#   --out DIR       where the runs work and keep their logs and fault inputs
#                   (default build/fuzz-runs; emptied first)
#   TARGET...       the targets to run (default: every fuzz/targets/*_fuzz.cc)
#
# Builds the fuzz preset first and makes the tag-reading target's audio seeds
# (the test clips and fixtures of the build, encoded into the other formats
# by ffmpeg). Each target starts from its seeds, fuzz/corpus/TARGET and
# fuzz/regressions/TARGET, with fuzz/dictionaries/TARGET.dict when there is
# one. A fault is a crash or a broken property, a single input running
# longer than 30 seconds (tag_reading: 120), more than 2 GiB of memory or
# one allocation of more than 512 MiB. (AddressSanitizer makes
# allocation-heavy inputs some twenty times slower than the program, and
# more once the fuzzer's heap has grown: TagLib's ASF reader spends 0.3 s
# on a crafted 1.4 KB file, which took 5 s under the fuzzer on a quiet
# machine and over 30 s on a busy one.) Prints one line
# per target,
#   TARGET: ok|FAILED (fault input), N executions, cov C, ft F, corpus K
# also written to DIR/summary.txt, and ends with 0 only when no target
# found a fault.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

SECONDS_EACH=60
JOBS=3
KEEP=0
OUT="$ROOT/build/fuzz-runs"
TARGETS=()
while (($#)); do
  case "$1" in
    --time) SECONDS_EACH="$2"; shift 2 ;;
    --jobs) JOBS="$2"; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --out) OUT="$2"; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done
if ((${#TARGETS[@]} == 0)); then
  for source in fuzz/targets/*_fuzz.cc; do
    name="$(basename "$source" _fuzz.cc)"
    TARGETS+=("$name")
  done
fi

OUT="$(realpath -m "$OUT")"  # the seed writer takes absolute paths only
rm -rf "$OUT"
mkdir -p "$ROOT/build"
mkdir -p "$OUT"
BIN="$ROOT/build/fuzz/fuzz"
if ! { cmake --preset fuzz >"$ROOT/build/fuzz-configure.log" 2>&1 &&
       cmake --build --preset fuzz -j "${VM_JOBS:-$(nproc)}"; }; then
  cat "$ROOT/build/fuzz-configure.log" 2>/dev/null
  echo "fuzz.sh: the fuzz preset does not build" >&2
  exit 1
fi

# Scratch folders of the targets that lay out files: in memory where it can.
SCRATCH_BASE="$OUT"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then SCRATCH_BASE=/dev/shm; fi
SYMBOLIZER=/usr/lib/llvm-19/bin/llvm-symbolizer
[ -x "$SYMBOLIZER" ] && export ASAN_SYMBOLIZER_PATH="$SYMBOLIZER"
export UBSAN_OPTIONS="print_stacktrace=1"

# Largest input each target is given, where the default (the largest seed,
# at least 4096 bytes) is too small. command_args, page_message: arguments
# nested 100,000 levels deep, which once overflowed the stack, take some
# 200 KB.
max_len() {
  case "$1" in
    command_args|page_message) echo 262144 ;;
    journal) echo 65536 ;;
    scope) echo 40000 ;;
    tag_reading) echo 131072 ;;
    *) echo 0 ;;
  esac
}

# Seconds one input of a target may take before it counts as a hang.
time_limit() {
  case "$1" in
    tag_reading) echo 120 ;;
    *) echo 30 ;;
  esac
}

# The dictionary of a target: fuzz/dictionaries/NAME.dict, with the JSON
# tokens of json.dict for the readers of JSON. Prints its path, or nothing.
dictionary() {
  local name="$1" own="fuzz/dictionaries/$1.dict"
  [ -f "$own" ] || return 0
  case "$name" in
    records|events|journal|scope|preferences|command_args|page_message|prepare_request|release_manifest)
      cat fuzz/dictionaries/json.dict "$own" >"$OUT/$name/tokens.dict"
      echo "$OUT/$name/tokens.dict" ;;
    *) echo "$ROOT/$own" ;;
  esac
}

# The tag-reading seeds: one byte that names the extension (see
# fuzz/targets/tag_reading_fuzz.cc), then an audio file.
make_audio_seeds() {
  local raw="$OUT/audio/raw" seeds="$OUT/audio/seeds"
  mkdir -p "$raw" "$seeds"
  if ! "$BIN/vm_fuzz_audio_seeds" "$raw"; then
    echo "fuzz.sh: the audio seeds could not be written" >&2
    return 1
  fi
  local tags=(-metadata title=Tone -metadata artist=Velmarine -metadata album=Tests
              -metadata track=3/12 -metadata disc=1/2)
  encode() {  # NAME ffmpeg-output-options...
    local name="$1"; shift
    ffmpeg -hide_banner -loglevel error -y -t 0.3 -i "$raw/clip-1.mp3" -ac 1 -ar 22050 "${tags[@]}" \
      "$@" "$raw/$name" || echo "fuzz.sh: ffmpeg could not make $name; going on without it" >&2
  }
  encode out.m4a -c:a aac
  encode out.aac -c:a aac -f adts
  encode out.wav -c:a pcm_s16le
  encode out.ogg -c:a libvorbis
  encode out.wma -c:a wmav2
  encode out.aiff -c:a pcm_s16be -write_id3v2 1
  encode out.flac -c:a flac
  encode out.opus -c:a libopus -ar 48000
  encode out.alac -c:a alac -f ipod
  encode out.mp3 -c:a libmp3lame -write_id3v1 1 -id3v2_version 3
  encode out.wv -c:a wavpack
  # Extension numbers: mp3 0, m4a 1, aac 2, wav 3, ogg 4, wma 5, aif 6,
  # aiff 7, ape 8, flac 9, opus 10, alac 11; 12 more means upper case.
  local file byte
  for pair in clip-1.mp3:0 tagged.mp3:12 tagged.flac:9 out.m4a:1 out.aac:2 out.wav:3 out.ogg:4 out.wma:5 \
              out.aiff:6 out.aiff:19 out.flac:21 out.opus:10 out.alac:11 out.mp3:0 out.wv:8; do
    file="${pair%%:*}"; byte="${pair##*:}"
    [ -f "$raw/$file" ] || continue
    { printf "\\$(printf '%03o' "$byte")"; cat "$raw/$file"; } >"$seeds/$byte-$file"
  done
}

# run_target NAME: one libFuzzer run; leaves DIR/NAME/result.
run_target() {
  local name="$1" dir="$OUT/$1"
  mkdir -p "$dir/corpus" "$dir/faults"
  local options=(-timeout="$(time_limit "$name")" -rss_limit_mb=2048 -malloc_limit_mb=512 -max_total_time="$SECONDS_EACH"
                 -print_final_stats=1 -artifact_prefix="$dir/faults/")
  local length; length="$(max_len "$name")"
  ((length > 0)) && options+=(-max_len="$length")
  local tokens; tokens="$(dictionary "$name")"
  [ -n "$tokens" ] && options+=(-dict="$tokens")
  local inputs=("$dir/corpus" "fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && inputs+=("fuzz/regressions/$name")
  [ "$name" = tag_reading ] && [ -d "$OUT/audio/seeds" ] && inputs+=("$OUT/audio/seeds")
  local scratch; scratch="$(mktemp -d "$SCRATCH_BASE/vm-fuzz-$name-XXXXXX")"

  TMPDIR="$scratch" "$BIN/${name}_fuzz" "${options[@]}" "${inputs[@]}" >"$dir/log.txt" 2>&1
  local status=$?
  rm -rf "$scratch"

  local faults=() fault
  for fault in "$dir"/faults/crash-* "$dir"/faults/timeout-* "$dir"/faults/oom-* "$dir"/faults/leak-*; do
    [ -f "$fault" ] && faults+=("$fault")
  done
  local executions cov ft corpus
  executions="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/log.txt" | tail -1 | grep -o '[0-9]*$')"
  read -r cov ft corpus < <(grep -o 'cov: [0-9]* ft: [0-9]* corp: [0-9]*' "$dir/log.txt" | tail -1 |
                            awk '{print $2, $4, $6}')
  local stats="${executions:-0} executions, cov ${cov:-0}, ft ${ft:-0}, corpus ${corpus:-0}"

  if ((${#faults[@]} == 0 && status != 0)); then faults+=("none saved (exit status $status, see $dir/log.txt)"); fi
  if ((KEEP)); then
    for fault in "${faults[@]}"; do
      [ -f "$fault" ] || continue
      mkdir -p "fuzz/regressions/$name"
      cp "$fault" "fuzz/regressions/$name/$(basename "$fault")"
    done
    keep_new_entries "$name" "$dir"
  fi
  if ((${#faults[@]})); then
    echo "$name: FAILED (${faults[0]}), $stats" >"$dir/result"
  else
    echo "$name: ok, $stats" >"$dir/result"
  fi
}

# keep_new_entries NAME DIR: a small set of the run's corpus entries that
# reach every code edge the committed seeds (and, for tag_reading, the audio
# seeds, which are made anew each time) do not, up to 64 KiB each, into
# fuzz/corpus/NAME. Edges only, not hit counts: the repository keeps what
# reaches new code, the run's own corpus keeps the rest.
keep_new_entries() {
  local name="$1" dir="$2"
  local base="$dir/merge"
  mkdir -p "$base" "fuzz/corpus/$name"
  cp "fuzz/corpus/$name"/* "$base"/ 2>/dev/null
  [ "$name" = tag_reading ] && cp "$OUT/audio/seeds"/* "$base"/ 2>/dev/null
  local before; before="$(ls "$base")"
  local length; length="$(max_len "$name")"
  local options=(-set_cover_merge=1 -use_counters=0 -timeout="$(time_limit "$name")" -rss_limit_mb=2048 -malloc_limit_mb=512)
  ((length > 0)) && options+=(-max_len="$length")
  local scratch; scratch="$(mktemp -d "$SCRATCH_BASE/vm-fuzz-$name-XXXXXX")"
  TMPDIR="$scratch" "$BIN/${name}_fuzz" "${options[@]}" "$base" "$dir/corpus" >"$dir/merge.log" 2>&1
  rm -rf "$scratch"
  local entry
  for entry in $(ls "$base"); do
    if ! grep -qxF "$entry" <<<"$before" && [ "$(stat -c %s "$base/$entry")" -le 65536 ]; then
      cp "$base/$entry" "fuzz/corpus/$name/$entry"
    fi
  done
}

if [[ " ${TARGETS[*]} " == *" tag_reading "* ]]; then make_audio_seeds; fi

running=0
for name in "${TARGETS[@]}"; do
  if [ ! -x "$BIN/${name}_fuzz" ]; then
    mkdir -p "$OUT/$name"
    echo "$name: FAILED (no such target), 0 executions, cov 0, ft 0, corpus 0" >"$OUT/$name/result"
    continue
  fi
  run_target "$name" &
  running=$((running + 1))
  if ((running >= JOBS)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

: >"$OUT/summary.txt"
failed=0
for name in "${TARGETS[@]}"; do
  line="$(cat "$OUT/$name/result" 2>/dev/null || echo "$name: FAILED (no result), 0 executions, cov 0, ft 0, corpus 0")"
  echo "$line" | tee -a "$OUT/summary.txt"
  [[ "$line" == *": ok,"* ]] || failed=1
done
exit "$failed"
