#pragma once
// Access to the host's toolkit objects for the window tests only.

#include <cstddef>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host.h"

namespace vm::host {

struct HostTesting {
  static WebKitWebView* view(Host& host);
  // Null once the window has been destroyed.
  static GtkWindow* window(Host& host);
  // What run() does before its loop: the setup hook, then the page load.
  // The test iterates the main context itself.
  static void start(Host& host);
  // Turns the refusal of foreign navigations off and on again.
  static void set_navigation_guard(Host& host, bool on);
  // How long a page whose web process ended waits before it is loaded
  // again, in place of the host's own wait (for the benchmark that
  // measures what the wait changes).
  static void set_page_reload_wait(Host& host, unsigned ms);
  // The page's calls the host holds, waiting for their answers.
  static std::size_t pending_calls(Host& host);
  // True while the page's document listens for `event`.
  static bool listens(Host& host, std::string_view event);
  // What the main window says in place of a page given up, one line per
  // label; empty while it shows the page.
  static std::string page_lost_message(Host& host);
};

}  // namespace vm::host
