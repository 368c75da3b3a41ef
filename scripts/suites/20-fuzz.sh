# Fuzz targets: every reader of outside input runs under libFuzzer for a
# short while through scripts/fuzz.sh, in proportion to the machine: each
# target 20 seconds on eight cores or more, down to 5 on two
# (VM_FUZZ_SECONDS sets it), half the machine's jobs but at most three at a
# time. One test per target: it passes when its run found no fault. Faults
# and logs stay in build/fuzz-suite; the long run (scripts/fuzz.sh --keep)
# is what adds to the seeds and regression inputs. The dev build replays
# those in its fuzz_replay tests (10-cpp.sh).
fuzz_suite() {
  local out="$ROOT/build/fuzz-suite"
  local jobs=$((VM_JOBS / 2))
  ((jobs > 3)) && jobs=3
  ((jobs < 1)) && jobs=1
  local seconds=$((20 * VM_JOBS / 8))
  ((seconds > 20)) && seconds=20
  ((seconds < 5)) && seconds=5
  bash "$ROOT/scripts/fuzz.sh" --time "${VM_FUZZ_SECONDS:-$seconds}" --jobs "$jobs" --out "$out"
  if [ ! -f "$out/summary.txt" ]; then
    record "fuzz build" 0 1
    return
  fi
  local passed failed
  passed=$(grep -c ': ok,' "$out/summary.txt")
  failed=$(grep -vc ': ok,' "$out/summary.txt")
  record "fuzz targets" "$passed" "$failed"
  keep_logs "$out"
}
fuzz_suite
