#pragma once
// The start-up splash: a small window of its own on the thread
// "startup-window", with its own X connection, so it never touches the GTK
// main loop. It says that the program is loading, counts the seconds from
// the 12th on, and closes once the `Startup` flag is set. Closing it before
// then ends the whole program with exit code 0.

#include <chrono>
#include <memory>

#include "app_state.h"
#include "shown_signal.h"

namespace vm::splash {

// Starts the splash on the detached thread "startup-window" and waits until
// its window is shown, the thread has ended without a window (no display,
// for example) or `max_wait` has passed. When the thread cannot be started
// it returns at once: start-up goes on without a splash.
void start_startup_window(std::shared_ptr<const app::Startup> startup, std::chrono::milliseconds max_wait);

// The splash thread's body: shows the window, sends `shown` once it is on
// the screen, then polls `startup` every 30 ms and ends once it is set,
// after destroying the window. Ends at once, closing the channel, when no
// display can be opened. A close request while `startup` is not set flushes
// standard output and error and ends the process with exit code 0.
void startup_window_main(std::shared_ptr<const app::Startup> startup, ShownSender shown);

}  // namespace vm::splash
