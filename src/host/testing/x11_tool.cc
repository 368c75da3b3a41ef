// X11 helper for the window tests and the start-up benchmark.
//
//   vm_x11_tool wait-mapped TITLE TIMEOUT_MS
//       Waits until a top-level window titled TITLE is mapped; prints its id.
//   vm_x11_tool close TITLE
//       Sends WM_DELETE_WINDOW to the mapped window titled TITLE, as a window
//       manager's close button does.
//   vm_x11_tool unmap TITLE
//       Unmaps the mapped window titled TITLE, as minimising does.
//   vm_x11_tool launch-until-mapped TITLE TIMEOUT_MS -- PROGRAM ARGS...
//       Starts PROGRAM, prints the milliseconds until a window titled TITLE
//       was mapped, then ends PROGRAM (SIGTERM) and waits for it.
//   vm_x11_tool wait-mapped-class CLASS TIMEOUT_MS
//       Waits until a top-level window of WM_CLASS class CLASS is mapped;
//       prints its id.
//   vm_x11_tool title ID
//       Prints the title of window ID (_NET_WM_NAME, else WM_NAME).
//   vm_x11_tool geometry ID
//       Prints "X Y WIDTH HEIGHT" of window ID, X and Y on the screen.
//   vm_x11_tool close-id ID
//       Sends WM_DELETE_WINDOW to window ID.
//   vm_x11_tool wait-gone ID TIMEOUT_MS
//       Waits until window ID is no longer on the screen (unmapped or
//       destroyed).
//   vm_x11_tool keys TITLE KEY...
//       Gives the mapped window titled TITLE the keyboard focus (unless it
//       holds it) and presses and releases each KEY through the X server,
//       as the keyboard does: a keysym name (Tab, Down, Prior, Return,
//       KP_Enter, space, F2, 7, a), after any of "shift+", "ctrl+" and
//       "alt+", which are held around it (shift+Tab reaches the program as
//       the server maps it, ISO_Left_Tab).
//   vm_x11_tool click TITLE X Y
//       Moves the pointer to X, Y of the mapped window titled TITLE and
//       clicks its first button there.
// Exit code 0 on success, 1 on a time-out or a missing window, 2 on misuse.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string title_of(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && count > 0) {
    out.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

std::string class_of(Display* display, Window window) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return std::string();
  std::string out = hint.res_class != nullptr ? hint.res_class : "";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

// What a top-level window is looked for by: its title or its class.
struct Match {
  bool by_class = false;
  std::string value;
  bool operator()(Display* display, Window window) const {
    return (by_class ? class_of(display, window) : title_of(display, window)) == value;
  }
};

std::optional<Window> find_mapped(Display* display, const Match& match) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::optional<Window> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (is_viewable(display, children[i]) && match(display, children[i])) found = children[i];
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Polls until `done` holds or `timeout_ms` has passed; true when it held.
// The property and map events of the root's children wake the loop early.
template <typename Done>
bool poll_until(Display* display, int timeout_ms, Done done) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask | PropertyChangeMask);
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Looks once even with no time left, so a time-out of 0 asks "now?".
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
    usleep(2000);
  }
  return true;
}

// Polls the top-level windows until one that `match` accepts is viewable.
std::optional<Window> wait_mapped(Display* display, const Match& match, int timeout_ms) {
  std::optional<Window> found;
  poll_until(display, timeout_ms, [&] { return (found = find_mapped(display, match)).has_value(); });
  return found;
}

// A window manager's close button: WM_DELETE_WINDOW in a WM_PROTOCOLS
// message.
void send_close(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// Types one KEY of `keys` through the XTEST extension: its modifiers
// pressed, the key pressed and released, the modifiers released. False
// (and a message) when the keyboard map has no key for it.
bool type_key(Display* display, std::string spec) {
  static constexpr std::pair<const char*, KeySym> kModifiers[] = {
      {"shift+", XK_Shift_L}, {"ctrl+", XK_Control_L}, {"alt+", XK_Alt_L}};
  std::vector<KeyCode> held;
  for (bool found = true; found;) {
    found = false;
    for (const auto& [prefix, modifier] : kModifiers) {
      const std::size_t length = std::strlen(prefix);
      if (spec.size() > length && spec.compare(0, length, prefix) == 0) {
        held.push_back(XKeysymToKeycode(display, modifier));
        spec.erase(0, length);
        found = true;
      }
    }
  }
  const KeySym keysym = XStringToKeysym(spec.c_str());
  const KeyCode code = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
  if (code == 0 || std::find(held.begin(), held.end(), 0) != held.end()) {
    std::fprintf(stderr, "vm_x11_tool: no key for \"%s\"\n", spec.c_str());
    return false;
  }
  for (KeyCode modifier : held) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto modifier = held.rbegin(); modifier != held.rend(); ++modifier) {
    XTestFakeKeyEvent(display, *modifier, False, CurrentTime);
  }
  return true;
}

// True when `window` or one of its descendants holds the keyboard focus.
bool holds_focus(Display* display, Window window) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  while (focus != None && focus != PointerRoot) {
    if (focus == window) return true;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, focus, &root_return, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (parent == root_return) return false;
    focus = parent;
  }
  return false;
}

Window parse_id(const char* text) { return static_cast<Window>(std::strtoul(text, nullptr, 0)); }

int usage() {
  std::fprintf(stderr,
               "usage: vm_x11_tool wait-mapped TITLE TIMEOUT_MS\n"
               "       vm_x11_tool close TITLE\n"
               "       vm_x11_tool unmap TITLE\n"
               "       vm_x11_tool launch-until-mapped TITLE TIMEOUT_MS -- PROGRAM ARGS...\n"
               "       vm_x11_tool wait-mapped-class CLASS TIMEOUT_MS\n"
               "       vm_x11_tool title ID\n"
               "       vm_x11_tool geometry ID\n"
               "       vm_x11_tool close-id ID\n"
               "       vm_x11_tool wait-gone ID TIMEOUT_MS\n"
               "       vm_x11_tool keys TITLE KEY...\n"
               "       vm_x11_tool click TITLE X Y\n");
  return 2;
}

}  // namespace

int run(int argc, char** argv, Display* display);

// The display, tried again for a while when it refuses: a connection that
// reaches an X server in the middle of a reset (an Xvfb started without
// -noreset resets as its last client leaves) is dropped.
Display* open_display() {
  constexpr auto kPatience = std::chrono::seconds(60);
  auto deadline = Clock::now() + kPatience;
  for (;;) {
    if (Display* display = XOpenDisplay(nullptr)) return display;
    if (Clock::now() >= deadline) return nullptr;
    usleep(100000);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  Display* display = open_display();
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "vm_x11_tool: cannot open the display \"%s\" (tried for a minute)\n",
                 name != nullptr ? name : "");
    return 1;
  }
  // Windows come and go while we look at them; a vanished one is no error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  int code = run(argc, argv, display);
  XCloseDisplay(display);
  return code;
}

int run(int argc, char** argv, Display* display) {
  std::string command = argv[1];
  Match title{false, argv[2]};
  if (command == "wait-mapped" && argc == 4) {
    auto window = wait_mapped(display, title, std::atoi(argv[3]));
    if (!window) return 1;
    std::printf("0x%lx\n", *window);
    return 0;
  }
  if (command == "close" && argc == 3) {
    auto window = find_mapped(display, title);
    if (!window) return 1;
    send_close(display, *window);
    return 0;
  }
  if (command == "unmap" && argc == 3) {
    auto window = find_mapped(display, title);
    if (!window) return 1;
    XUnmapWindow(display, *window);
    XSync(display, False);
    return 0;
  }
  if (command == "launch-until-mapped" && argc >= 6 && std::strcmp(argv[4], "--") == 0) {
    int timeout_ms = std::atoi(argv[3]);
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask | PropertyChangeMask);
    XSync(display, False);
    auto started = Clock::now();
    pid_t child = fork();
    if (child == 0) {
      execvp(argv[5], argv + 5);
      _exit(127);
    }
    if (child < 0) return 1;
    auto window = wait_mapped(display, title, timeout_ms);
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (!window) return 1;
    std::printf("%.1f\n", elapsed);
    return 0;
  }
  if (command == "wait-mapped-class" && argc == 4) {
    auto window = wait_mapped(display, Match{true, argv[2]}, std::atoi(argv[3]));
    if (!window) return 1;
    std::printf("0x%lx\n", *window);
    return 0;
  }
  if (command == "title" && argc == 3) {
    std::printf("%s\n", title_of(display, parse_id(argv[2])).c_str());
    return 0;
  }
  if (command == "geometry" && argc == 3) {
    Window window = parse_id(argv[2]), child = 0;
    XWindowAttributes attributes{};
    int x = 0, y = 0;
    if (!XGetWindowAttributes(display, window, &attributes) ||
        !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
      return 1;
    }
    std::printf("%d %d %d %d\n", x, y, attributes.width, attributes.height);
    return 0;
  }
  if (command == "close-id" && argc == 3) {
    send_close(display, parse_id(argv[2]));
    return 0;
  }
  if (command == "wait-gone" && argc == 4) {
    Window window = parse_id(argv[2]);
    return poll_until(display, std::atoi(argv[3]), [&] { return !is_viewable(display, window); }) ? 0 : 1;
  }
  if (command == "keys" && argc >= 4) {
    auto window = find_mapped(display, title);
    if (!window) return 1;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
      std::fprintf(stderr, "vm_x11_tool: the X server has no XTEST extension\n");
      return 1;
    }
    // Without a window manager nothing gives the window the focus; the
    // server sends the keys to the window that holds it.
    if (!holds_focus(display, *window)) XSetInputFocus(display, *window, RevertToParent, CurrentTime);
    for (int i = 3; i < argc; ++i) {
      if (!type_key(display, argv[i])) return 2;
    }
    XSync(display, False);
    return 0;
  }
  if (command == "click" && argc == 5) {
    auto window = find_mapped(display, title);
    Window child = 0;
    int x = 0, y = 0;
    if (!window || !XTranslateCoordinates(display, *window, DefaultRootWindow(display), std::atoi(argv[3]),
                                          std::atoi(argv[4]), &x, &y, &child)) {
      return 1;
    }
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return 0;
  }
  return usage();
}
