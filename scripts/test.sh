#!/usr/bin/env bash
# Builds and runs every test suite, then prints one line "N passed, N failed".
# Installs what it needs first (scripts/setup.sh), so it works on a fresh
# Debian 12 machine as root.
#
# The dev build (scripts/suites/dev-build.sh) comes first: every suite but
# the release and fuzz builds uses it. Then the suites scripts/suites/NN-*.sh
# run side by side, each with its output in build/test-logs/NN-*.log, shown
# whole as each ends. A suite reports its counts with `record NAME
# PASSED FAILED`. The summary gives each suite's counts and its time.
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
started_at=$SECONDS

bash scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }

export ROOT
export VM_JOBS="${VM_JOBS:-$(nproc)}"
LOGS="$ROOT/build/test-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

# record NAME PASSED FAILED: the counts of one check of the running suite.
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$RECORDS"; }

# keep_logs DIR...: once the running suite has failed a check, copies the
# logs, reports and screenshots under each DIR into build/test-logs/SUITE/,
# beside the suite's own log, so that one folder holds all a failure left.
keep_logs() {
  awk -F'\t' '$3 > 0 { failed = 1 } END { exit !failed }' "$RECORDS" || return 0
  local dir
  for dir in "$@"; do
    [ -d "$dir" ] || continue
    mkdir -p "$LOGS/$SUITE/$(basename "$dir")"
    (cd "$dir" && find . -type f -size -20M \( -name '*.log' -o -name '*.xml' -o -name '*.json' -o -name '*.txt' \
      -o -name '*.png' \) -exec cp --parents {} "$LOGS/$SUITE/$(basename "$dir")/" \;)
  done
}

# build_preset PRESET CHECK: configures and builds a preset (its build
# preset's targets), recorded as the one check CHECK.
build_preset() {
  local log="$ROOT/build/$1-configure.log"
  if ! cmake --preset "$1" >"$log" 2>&1; then
    cat "$log"
    record "$2" 0 1
  elif cmake --build --preset "$1" -j "$VM_JOBS"; then
    record "$2" 1 0
  else
    record "$2" 0 1
  fi
}

# run_suite FILE [live]: sources the suite in a shell of its own, its output
# in its log (and on the terminal as well when live), its counts in its
# records file and, once it has ended, its time in its time file.
run_suite() {
  local name
  name="$(basename "$1" .sh)"
  RECORDS="$LOGS/$name.records"
  SUITE="$name"
  : >"$RECORDS"
  local begun=$SECONDS
  if [ "${2:-}" = live ]; then
    # shellcheck source=/dev/null
    (source "$1") 2>&1 </dev/null | tee "$LOGS/$name.log"
  else
    # shellcheck source=/dev/null
    (source "$1") >"$LOGS/$name.log" 2>&1 </dev/null
  fi
  echo "$((SECONDS - begun))" >"$LOGS/$name.time"
}

setup_time=$((SECONDS - started_at))
echo "=== scripts/suites/dev-build.sh"
run_suite scripts/suites/dev-build.sh live

suites=(scripts/suites/[0-9]*.sh)
for suite in "${suites[@]}"; do
  echo "=== ${suite} started"
  run_suite "$suite" &
done
# Each suite's output as soon as it has ended.
shown=()
while ((${#shown[@]} < ${#suites[@]})); do
  wait -n 2>/dev/null || true
  for suite in "${suites[@]}"; do
    name="$(basename "$suite" .sh)"
    [[ " ${shown[*]} " == *" $name "* ]] && continue
    [ -f "$LOGS/$name.time" ] || continue
    echo "=== ${suite} ended after $(cat "$LOGS/$name.time") s"
    cat "$LOGS/$name.log"
    shown+=("$name")
  done
  # Nothing left to wait for, yet a suite left no time: it was killed.
  if ! jobs -r | grep -q .; then
    for suite in "${suites[@]}"; do
      name="$(basename "$suite" .sh)"
      [ -f "$LOGS/$name.time" ] || { echo "?" >"$LOGS/$name.time"; }
    done
  fi
done
echo
passed=0
failed=0
for suite in dev-build "${suites[@]}"; do
  name="$(basename "$suite" .sh)"
  # A suite that ended without a count of its own has failed.
  [ -s "$LOGS/$name.records" ] || printf '%s\t0\t1\n' "$name (no counts)" >"$LOGS/$name.records"
  while IFS=$'\t' read -r check p f; do
    echo "$check: $p passed, $f failed"
    passed=$((passed + p))
    failed=$((failed + f))
  done <"$LOGS/$name.records"
done
echo "time setup: ${setup_time} s"
for suite in dev-build "${suites[@]}"; do
  name="$(basename "$suite" .sh)"
  echo "time $name: $(cat "$LOGS/$name.time" 2>/dev/null || echo '?') s"
done
echo "time in all: $((SECONDS - started_at)) s"
echo "${passed} passed, ${failed} failed"
[ "$failed" -eq 0 ]
