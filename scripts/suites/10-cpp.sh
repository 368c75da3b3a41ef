# C++ suites: every test of the dev build (scripts/suites/dev-build.sh). Each
# GoogleTest program runs as one CTest test and reports its cases in
# build/dev/test-reports/, which count one by one.
cpp_suite() {
  local junit="$ROOT/build/dev/ctest-junit.xml" reports="$ROOT/build/dev/test-reports"
  rm -rf "$junit" "$reports"
  # The time limit of one test program, sized for a slow and busy machine.
  ctest --preset dev -j "$VM_JOBS" --output-junit "$junit" --timeout 1800 || true
  if [ ! -f "$junit" ]; then
    record "c++ tests" 0 1
    return
  fi
  local counts
  counts=$(python3 "$ROOT/scripts/count_tests.py" "$junit" "$reports") || counts="0 1"
  record "c++ tests" ${counts}
  keep_logs "$reports" "$ROOT/build/dev/Testing"
}
cpp_suite
