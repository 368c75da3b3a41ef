# The release preset builds what the dev build does not already prove: the
# program and the benchmarks with g++ at -O3, which meets warnings the clang
# debug build does not (warnings are errors there as well). The tests are
# the dev build's, but for the replies of the real program, whose web
# engine is at its fastest in this build. The build counts as one check.
release_suite() {
  build_preset release "release build"
  local build="$ROOT/build/release" out="$ROOT/build/release-checks"
  if [ ! -x "$build/src/host/usb-velmarine" ] || [ ! -f "$build/src/host/libvm_page_script.so" ]; then
    record "release window" 0 1
    return
  fi
  rm -rf "$out"
  # shellcheck source=../../src/host/testing/display.sh
  source "$ROOT/src/host/testing/display.sh"
  if ! start_display "$out"; then
    record "release window" 0 1
    return
  fi
  local line
  bash "$ROOT/src/host/testing/reply_checks.sh" "$build" "$out" >"$out/checks.log" 2>&1
  cat "$out/checks.log"
  line=$(tail -1 "$out/checks.log")
  record "release window" $(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' <<<"$line" | grep . || echo "0 1")
  stop_display
  keep_logs "$out"
}
release_suite
