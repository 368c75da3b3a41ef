# The real window under a virtual display: the program's own checks (window
# shown after frontend_ready, background, second start, close, a close with a
# command still running, the start-up splash) and the in-process WebKitGTK
# tests. Uses the dev build.
window_suite() {
  local build="$ROOT/build/dev"
  local out="$ROOT/build/window-checks"
  if [ ! -x "$build/src/host/usb-velmarine" ] || [ ! -x "$build/src/host/vm_x11_tool" ]; then
    echo "window: the program was not built"
    record "window" 0 1
    return
  fi
  rm -rf "$out"
  mkdir -p "$out"

  # shellcheck source=../../src/host/testing/display.sh
  source "$ROOT/src/host/testing/display.sh"
  if ! start_display "$out"; then
    echo "window: Xvfb did not start"
    record "window" 0 1
    return
  fi

  local line p f
  bash "$ROOT/src/host/testing/window_checks.sh" "$build" "$out" >"$out/checks.log" 2>&1
  cat "$out/checks.log"
  line=$(tail -1 "$out/checks.log")
  p=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\1/p' <<<"$line")
  f=$(sed -n 's/^\([0-9]*\) passed, \([0-9]*\) failed$/\2/p' <<<"$line")
  record "window program" "${p:-0}" "${f:-1}"

  if [ -x "$build/src/host/host_window_test" ]; then
    # The window's end around a pending reply runs on its own, with the leak
    # check on (the libraries' lifelong memory suppressed); the rest without.
    local leak_checked="HostWindow.WindowEndsSafelyAtAnyMomentOfAPendingReply"
    local xml="$out/host_window_test.xml" leak_xml="$out/host_window_leak_test.xml" leak_code=0
    (cd "$out" && VM_SOURCE_DIR="$ROOT" ASAN_OPTIONS=detect_leaks=0 timeout 1800 \
      "$build/src/host/host_window_test" --gtest_filter="-$leak_checked" --gtest_output="xml:$xml") || true
    (cd "$out" && VM_SOURCE_DIR="$ROOT" \
      ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=64 \
      LSAN_OPTIONS="suppressions=$ROOT/src/host/testing/window_leaks.supp" timeout 1800 \
      "$build/src/host/host_window_test" --gtest_filter="$leak_checked" --gtest_output="xml:$leak_xml") ||
      leak_code=$?
    grep -qs '<failure' "$xml" "$leak_xml" && display_report
    if [ -f "$xml" ]; then
      record "window in-process" $(python3 "$ROOT/scripts/count_tests.py" --gtest "$xml")
    else
      record "window in-process" 0 1
    fi
    if [ -f "$leak_xml" ]; then
      record "window in-process, leak-checked" $(python3 "$ROOT/scripts/count_tests.py" --gtest "$leak_xml")
      # A leak is reported as the process ends, after the test itself passed.
      if [ "$leak_code" -ne 0 ] && ! grep -q '<failure' "$leak_xml"; then
        echo "window: $leak_checked leaked memory (exit code $leak_code)"
        record "window in-process leak check" 0 1
      fi
    else
      record "window in-process, leak-checked" 0 1
    fi
  else
    record "window in-process" 0 1
  fi

  # What the page shows after real commands, against the disk and the layout.
  if [ -x "$build/src/host/page_window_test" ]; then
    local page_xml="$out/page_window_test.xml"
    (cd "$out" && VM_SOURCE_DIR="$ROOT" ASAN_OPTIONS=detect_leaks=0 timeout 1800 \
      "$build/src/host/page_window_test" --gtest_output="xml:$page_xml") || true
    grep -qs '<failure' "$page_xml" && display_report
    if [ -f "$page_xml" ]; then
      record "window page" $(python3 "$ROOT/scripts/count_tests.py" --gtest "$page_xml")
    else
      record "window page" 0 1
    fi
  else
    record "window page" 0 1
  fi

  stop_display
  keep_logs "$out"
}
window_suite
