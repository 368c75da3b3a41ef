# The release preset builds what the dev build does not already prove: the
# program and the benchmarks at -O3, which meets warnings the debug build
# does not (warnings are errors there as well). The tests are the dev
# build's. Counts as one check.
release_suite() {
  local log="$ROOT/build/release-configure.log"
  if ! cmake --preset release >"$log" 2>&1; then
    cat "$log"
    record "release build" 0 1
    return
  fi
  if cmake --build --preset release -j "$VM_JOBS"; then
    record "release build" 1 0
  else
    record "release build" 0 1
  fi
}
release_suite
