# C++ suites: every GoogleTest executable of the dev preset (ASan + UBSan).
cpp_suite() {
  if ! cmake --preset dev >/tmp/vm-configure.log 2>&1; then
    cat /tmp/vm-configure.log
    record "c++ configure" 0 1
    return
  fi
  if ! cmake --build --preset dev -j "$VM_JOBS"; then
    record "c++ build" 0 1
    return
  fi
  local junit="$ROOT/build/dev/ctest-junit.xml"
  rm -f "$junit"
  ctest --preset dev -j "$VM_JOBS" --output-junit "$junit" --timeout 600 || true
  if [ ! -f "$junit" ]; then
    record "c++ tests" 0 1
    return
  fi
  # Skipped tests (no FUSE, for example) count as neither.
  local head total failures skipped
  head=$(tr '\n\t' '  ' < "$junit" | grep -o '<testsuite [^>]*>' | head -1)
  total=$(grep -o ' tests="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  failures=$(grep -o ' failures="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  skipped=$(grep -o ' skipped="[0-9]*"' <<<"$head" | grep -o '[0-9]\+')
  total=${total:-0}; failures=${failures:-0}; skipped=${skipped:-0}
  record "c++ tests" $((total - failures - skipped)) "$failures"
}
cpp_suite
