# The dev preset (Debug, AddressSanitizer and UndefinedBehaviorSanitizer):
# every test program and the program itself, which the C++, page and window
# suites use. Runs before them, with all of the machine.
dev_build() {
  if ! cmake --preset dev >"$ROOT/build/dev-configure.log" 2>&1; then
    cat "$ROOT/build/dev-configure.log"
    record "dev build" 0 1
    return
  fi
  if cmake --build --preset dev -j "$VM_JOBS"; then
    record "dev build" 1 0
  else
    record "dev build" 0 1
  fi
}
dev_build
