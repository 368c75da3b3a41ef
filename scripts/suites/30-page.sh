# The page: type check, unit tests (Vitest, the native message contract
# against the dev build) and browser tests (Chromium through playwright-core,
# against the page served by the program's own asset server from that
# build).
page_suite() {
  local page="$ROOT/page"
  local out="$ROOT/build/page-tests"
  mkdir -p "$out"

  if (cd "$page" && npx --no-install vue-tsc --noEmit); then
    record "page types" 1 0
  else
    record "page types" 0 1
  fi

  rm -f "$out/vitest.json"
  # The native message contract runs the table program of the dev build; the
  # notices test checks the page built into the dev program against it.
  (cd "$page" && VM_NATIVE_MESSAGE_TABLE="$ROOT/build/dev/src/lib/vm_native_message_table" \
    VM_PROGRAM="$ROOT/build/dev/src/host/usb-velmarine" VM_PAGE_DIST="$ROOT/build/dev/config/page-dist" \
    npx --no-install vitest run --reporter=default --reporter=json --outputFile="$out/vitest.json") || true
  if [ -f "$out/vitest.json" ]; then
    local p f
    p=$(node -e 'const r=require(process.argv[1]);console.log(r.numPassedTests)' "$out/vitest.json")
    f=$(node -e 'const r=require(process.argv[1]);console.log(r.numFailedTests + (r.success || r.numFailedTests ? 0 : 1))' "$out/vitest.json")
    record "page unit" "${p:-0}" "${f:-1}"
  else
    record "page unit" 0 1
  fi

  local log="$out/e2e.log"
  (cd "$page" && VM_PAGE_SERVER="$ROOT/build/dev/src/host/vm_page_server" timeout 1800 node --test e2e/) 2>&1 | tee "$log" || true
  local pass fail
  pass=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
  fail=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$log" | tail -1)
  if [ -z "$pass" ]; then
    record "page e2e" 0 1
  else
    record "page e2e" "$pass" "${fail:-0}"
  fi
  keep_logs "$out" "$ROOT/build/e2e"
}
page_suite
