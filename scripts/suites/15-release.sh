# The release preset: every one of its targets, the benchmarks included, must
# build (warnings are errors there as well, and -O3 meets others than the
# dev build). Counts as one check.
release_suite() {
  if ! cmake --preset release >/tmp/vm-release-configure.log 2>&1; then
    cat /tmp/vm-release-configure.log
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
