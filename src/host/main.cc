// The program entry: everything happens in the start function.
#include "startup/run.h"

int main() {
  vm::app::run();
  return 0;
}
