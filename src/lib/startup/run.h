#pragma once
// The start function of the program.

namespace vm::app {

// Assembles and starts the program: the `Startup` flag, the web-view host
// with its single-instance and folder-picker plug-ins, the shared state, the
// hooks and the command dispatcher, the configuration (built on its own
// thread with an 8 MiB stack), then the event loop on the calling (main)
// thread. Ends the process itself with exit code 0 when the loop ends and
// with 101 when the configuration cannot be built. Returns (for exit code 0)
// after a second start handed over to the running copy and after the
// start-up failure box has been dismissed.
void run();

}  // namespace vm::app
