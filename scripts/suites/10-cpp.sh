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
  record_xml "c++ tests" "$junit" testsuite
}
cpp_suite
