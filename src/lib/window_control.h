#pragma once
// What the main-thread command handlers need of the window labelled "main".
// The host implements it over its toolkit; tests fake it. Every method is
// called on the host's main thread only.

#include "base/result.h"

namespace vm::app {

class WindowControl {
 public:
  virtual ~WindowControl() = default;

  // True once the host has created the main window (it starts hidden).
  virtual bool has_main() = 0;
  // Shows the main window; the host's error text when that fails.
  virtual vm::Result<void> show_main() = 0;
  // Restores the main window when it is minimised.
  virtual vm::Result<void> unminimize_main() = 0;
  // Gives the main window the keyboard focus and raises it.
  virtual vm::Result<void> focus_main() = 0;
};

}  // namespace vm::app
