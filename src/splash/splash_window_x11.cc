// The splash on X11: plain Xlib for the window, Xft and fontconfig for the
// text, RandR for the primary monitor. The thread opens a display
// connection of its own and uses it alone, so nothing here meets the GTK
// main loop or its connection.
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/default_window_icon.h"
#include "platform/process.h"
#include "splash_layout.h"
#include "splash_window.h"

namespace vm::splash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(30);
constexpr int kIconSize = 32;

// The _MOTIF_WM_HINTS bits: a frame with a title and its menu, which can
// move and close the window, and nothing else (no resizing, no minimise or
// maximise button).
constexpr unsigned long kMwmHintsFunctions = 1;
constexpr unsigned long kMwmHintsDecorations = 2;
constexpr unsigned long kMwmFuncMove = 4;
constexpr unsigned long kMwmFuncClose = 32;
constexpr unsigned long kMwmDecorBorder = 2;
constexpr unsigned long kMwmDecorTitle = 8;
constexpr unsigned long kMwmDecorMenu = 16;

// The primary monitor of `screen`; the first monitor when none is marked
// primary; the whole screen when the server has no RandR 1.5.
Rect primary_monitor(Display* display, int screen) {
  Rect whole{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return whole;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
  if (monitors == nullptr) return whole;
  const XRRMonitorInfo* chosen = nullptr;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& monitor = monitors[i];
    if (monitor.width <= 0 || monitor.height <= 0) continue;
    if (chosen == nullptr || monitor.primary) chosen = &monitor;
    if (monitor.primary) break;
  }
  Rect found = chosen != nullptr ? Rect{chosen->x, chosen->y, chosen->width, chosen->height} : whole;
  XRRFreeMonitors(monitors);
  return found;
}

// _NET_WM_ICON's layout: width, height, then one ARGB value per pixel, rows
// from the top, each in a long (as Xlib carries 32-bit properties).
std::vector<unsigned long> net_wm_icon() {
  std::vector<unsigned long> data{kIconSize, kIconSize};
  const auto& rgba = embedded::kDefaultWindowIcon;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    data.push_back(static_cast<unsigned long>(rgba[i + 3]) << 24 | static_cast<unsigned long>(rgba[i]) << 16 |
                   static_cast<unsigned long>(rgba[i + 1]) << 8 | rgba[i + 2]);
  }
  return data;
}

void end_program() {
  // The main thread and the host are not asked: flush what was written and
  // leave before anything else runs.
  platform::end_process_now(0);
}

class SplashWindow {
 public:
  SplashWindow(Display* display, std::shared_ptr<const app::Startup> startup)
      : display_(display), startup_(std::move(startup)) {}
  ~SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;

  void create();
  void run(ShownSender& shown);

 private:
  void set_properties();
  void open_font();
  // Handles one event; false when the window has gone.
  bool handle(const XEvent& event);
  void draw();
  int advance(std::string_view text) const;

  Display* display_;
  std::shared_ptr<const app::Startup> startup_;
  int screen_ = 0;
  SplashGeometry geometry_{};
  Window window_ = 0;
  Atom wm_protocols_ = None;
  Atom wm_delete_window_ = None;
  XftFont* font_ = nullptr;
  XftDraw* draw_ = nullptr;
  XftColor background_{};
  XftColor foreground_{};
  bool background_allocated_ = false;
  bool foreground_allocated_ = false;
  std::string text_{kFirstText};
};

SplashWindow::~SplashWindow() {
  Visual* visual = DefaultVisual(display_, screen_);
  Colormap colormap = DefaultColormap(display_, screen_);
  if (draw_ != nullptr) XftDrawDestroy(draw_);
  if (font_ != nullptr) XftFontClose(display_, font_);
  if (foreground_allocated_) XftColorFree(display_, visual, colormap, &foreground_);
  if (background_allocated_) XftColorFree(display_, visual, colormap, &background_);
  if (window_ != 0) XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void SplashWindow::create() {
  screen_ = DefaultScreen(display_);
  geometry_ = splash_geometry(splash_dpi(XGetDefault(display_, "Xft", "dpi")), primary_monitor(display_, screen_));
  Visual* visual = DefaultVisual(display_, screen_);
  Colormap colormap = DefaultColormap(display_, screen_);
  // The face of a dialog and its text: light grey, black.
  XRenderColor face{0xf0f0, 0xf0f0, 0xf0f0, 0xffff};
  XRenderColor ink{0, 0, 0, 0xffff};
  background_allocated_ = XftColorAllocValue(display_, visual, colormap, &face, &background_);
  foreground_allocated_ = XftColorAllocValue(display_, visual, colormap, &ink, &foreground_);

  XSetWindowAttributes attributes{};
  attributes.background_pixel = background_allocated_ ? background_.pixel : WhitePixel(display_, screen_);
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Rect& place = geometry_.window;
  window_ = XCreateWindow(display_, RootWindow(display_, screen_), place.x, place.y,
                          static_cast<unsigned>(place.width), static_cast<unsigned>(place.height), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  set_properties();
  open_font();
}

void SplashWindow::set_properties() {
  // The legacy title for window managers that read only WM_NAME.
  std::string latin1 = latin1_or_question_mark(kTitle);
  char* names[] = {latin1.data()};
  XTextProperty name{};
  XStringListToTextProperty(names, 1, &name);

  // Placed where asked and of one fixed size.
  XSizeHints* size = XAllocSizeHints();
  const Rect& place = geometry_.window;
  size->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
  size->x = place.x;
  size->y = place.y;
  size->width = size->min_width = size->max_width = place.width;
  size->height = size->min_height = size->max_height = place.height;
  XWMHints* hints = XAllocWMHints();
  hints->flags = InputHint | StateHint;
  hints->input = True;
  hints->initial_state = NormalState;
  XClassHint* class_hint = XAllocClassHint();
  std::string class_name(kClassName);
  class_hint->res_name = class_name.data();
  class_hint->res_class = class_name.data();
  XSetWMProperties(display_, window_, &name, &name, nullptr, 0, size, hints, class_hint);
  XFree(class_hint);
  XFree(hints);
  XFree(size);
  if (name.value != nullptr) XFree(name.value);

  Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  for (const char* property : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    XChangeProperty(display_, window_, XInternAtom(display_, property, False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kTitle.data()), static_cast<int>(kTitle.size()));
  }
  std::vector<unsigned long> icon = net_wm_icon();
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
  unsigned long motif[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove | kMwmFuncClose,
                            kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu, 0, 0};
  Atom motif_hints = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display_, window_, motif_hints, motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);

  // The close button asks us instead of ending the connection.
  wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
  wm_delete_window_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display_, window_, &wm_delete_window_, 1);
}

void SplashWindow::open_font() {
  // Without a font the window shows no text; it still closes and counts.
  font_ = XftFontOpen(display_, screen_, XFT_FAMILY, XftTypeString, "sans", XFT_PIXEL_SIZE, XftTypeDouble,
                      static_cast<double>(geometry_.font_pixels), nullptr);
  if (font_ == nullptr || !foreground_allocated_ || !background_allocated_) return;
  draw_ = XftDrawCreate(display_, window_, DefaultVisual(display_, screen_), DefaultColormap(display_, screen_));
  if (draw_ == nullptr) return;
  const Rect& area = geometry_.text;
  XRectangle clip{0, 0, static_cast<unsigned short>(area.width), static_cast<unsigned short>(area.height)};
  XftDrawSetClipRectangles(draw_, area.x, area.y, &clip, 1);
}

int SplashWindow::advance(std::string_view text) const {
  XGlyphInfo extents{};
  XftTextExtentsUtf8(display_, font_, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()),
                     &extents);
  return extents.xOff;
}

void SplashWindow::draw() {
  if (draw_ == nullptr) return;
  const Rect& area = geometry_.text;
  XftDrawRect(draw_, &background_, area.x, area.y, static_cast<unsigned>(area.width),
              static_cast<unsigned>(area.height));
  int line_height = font_->ascent + font_->descent;
  int baseline = area.y + font_->ascent;
  for (const std::string& line : wrap_lines(text_, area.width, [this](std::string_view s) { return advance(s); })) {
    int x = area.x + (area.width - advance(line)) / 2;
    XftDrawStringUtf8(draw_, &foreground_, font_, x, baseline, reinterpret_cast<const FcChar8*>(line.data()),
                      static_cast<int>(line.size()));
    baseline += line_height;
  }
  XFlush(display_);
}

bool SplashWindow::handle(const XEvent& event) {
  switch (event.type) {
    case Expose:
      if (event.xexpose.count == 0) draw();
      return true;
    case DestroyNotify:
      if (event.xdestroywindow.window != window_) return true;
      window_ = 0;
      return false;
    case ClientMessage:
      if (event.xclient.message_type != wm_protocols_ ||
          static_cast<Atom>(event.xclient.data.l[0]) != wm_delete_window_) {
        return true;
      }
      if (close_action(startup_->is_ready()) == CloseAction::kExitProgram) end_program();
      XDestroyWindow(display_, window_);
      window_ = 0;
      return false;
    default:
      return true;
  }
}

void SplashWindow::run(ShownSender& shown) {
  XMapWindow(display_, window_);
  XFlush(display_);
  std::optional<Clock::time_point> shown_at;
  int last_shown = 0;
  while (!startup_->is_ready()) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (!handle(event)) return;
      // Shown means on the screen and painted: the first exposure has been
      // drawn.
      if (event.type == Expose && event.xexpose.count == 0 && !shown_at) {
        shown.send();
        shown_at = Clock::now();
      }
    }
    if (shown_at) {
      if (auto count = waiting_count_to_show(Clock::now() - *shown_at, last_shown)) {
        text_ = waiting_text(*count);
        last_shown = *count;
        draw();
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

void startup_window_main(std::shared_ptr<const app::Startup> startup, ShownSender shown) {
  try {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    SplashWindow window(display, std::move(startup));
    window.create();
    window.run(shown);
  } catch (...) {
    // The splash is a courtesy: start-up goes on without it. Leaving drops
    // the sender, so nobody waits for a window that will not come.
  }
}

void start_startup_window(std::shared_ptr<const app::Startup> startup, std::chrono::milliseconds max_wait) {
  auto [sender, receiver] = make_shown_channel();
  try {
    std::thread thread([startup = std::move(startup), sender = std::move(sender)]() mutable {
      pthread_setname_np(pthread_self(), "startup-window");
      startup_window_main(std::move(startup), std::move(sender));
    });
    thread.detach();
  } catch (const std::system_error&) {
    return;
  }
  receiver.wait_for(max_wait);
}

}  // namespace vm::splash
