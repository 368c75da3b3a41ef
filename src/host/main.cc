// The program entry: everything happens in the start function. When it
// returns, the process ends with exit code 0 without running exit-time
// clean-up: the window toolkit's libraries keep caches until the end.
#include "platform/process.h"
#include "startup/run.h"

int main() {
  vm::app::run();
  platform::end_process_now(0);
}
