#!/usr/bin/env bash
# Builds and runs every test suite, then prints one line "N passed, N failed".
# Installs what it needs first (scripts/setup.sh), so it works on a fresh
# Debian 12 machine as root. Each suite lives in scripts/suites/NN-name.sh and
# reports its counts with `record` (or `record_xml` for an XML report).
set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

bash scripts/setup.sh || { echo "setup failed"; echo "0 passed, 1 failed"; exit 1; }

TOTAL_PASSED=0
TOTAL_FAILED=0
SUMMARY=()

# record NAME PASSED FAILED
record() {
  TOTAL_PASSED=$((TOTAL_PASSED + $2))
  TOTAL_FAILED=$((TOTAL_FAILED + $3))
  SUMMARY+=("$1: $2 passed, $3 failed")
}

# record_xml NAME FILE ELEMENT
# Records the counts on the first <ELEMENT ...> tag of an XML test report
# (ctest's JUnit file: testsuite; GoogleTest's own: testsuites). Skipped
# tests (no FUSE, for example) count as neither.
record_xml() {
  local head total failures skipped
  head=$(tr '\n\t' '  ' <"$2" | grep -o "<$3 [^>]*>" | head -1)
  total=$(grep -o ' tests="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  failures=$(grep -o ' failures="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  skipped=$(grep -o ' skipped="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  total=${total:-0}; failures=${failures:-0}; skipped=${skipped:-0}
  record "$1" $((total - failures - skipped)) "$failures"
}

export VM_JOBS="${VM_JOBS:-$(nproc)}"
for suite in scripts/suites/*.sh; do
  echo "=== ${suite}"
  # shellcheck source=/dev/null
  source "$suite"
done

echo
printf '%s\n' "${SUMMARY[@]}"
echo "${TOTAL_PASSED} passed, ${TOTAL_FAILED} failed"
[ "$TOTAL_FAILED" -eq 0 ]
