/*
 * Decides, once per poll, whether the user touched the keyboard or mouse within the polling
 * period, going by the idle time the X server reports. A poll enters through checkKeyboard, which
 * connects on a counted schedule while monitoring is off and queries the idle time once it is on.
 * Connecting sets up the display, the info block and the root window that the query needs, and
 * only then turns monitoring on. A failed query turns it off again, which sends later polls back
 * to the schedule. Every X call goes through the table given at construction.
 */
#include "kbdd/kbdd_linux.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <errno.h>
#include <stdio.h>

#include "lib/fwork/net_process.h"
#include "lib/util/dprintf.h"

namespace {


// A lost X connection ends the process (the X library exits after this
// returns); the master restarts the daemon.
int x_io_error_handler(Display*) {
  dprintfx(D_ALWAYS, "Got X I/O Error, errno = %d, XScreenSaverInfo will exit this process.\n", errno);
  return 0;
}

Display* display(void* d) { return static_cast<Display*>(d); }

// The entries are positional, so their order must match the fields of XCalls; two entries with the
// same signature would swap without a compile error.
const XCalls kReal = {
    [] { XSetIOErrorHandler(x_io_error_handler); },
    [](const char* name) -> void* { return XOpenDisplay(name); },
    [](void* d) { XCloseDisplay(display(d)); },
    [](void* d) {
      int event_base = 0, error_base = 0;
      return XScreenSaverQueryExtension(display(d), &event_base, &error_base) ? 1 : 0;
    },
    []() -> void* { return XScreenSaverAllocInfo(); },
    [](void* d) { return XDefaultScreen(display(d)); },
    [](void* d, int screen) -> unsigned long { return XRootWindow(display(d), screen); },
    [](void* info) { XFree(info); },
    [](void* d, unsigned long window, void* info, unsigned long* idle_ms) {
      XScreenSaverInfo* i = static_cast<XScreenSaverInfo*>(info);
      if (XScreenSaverQueryInfo(display(d), window, i) == 0) return 0;
      *idle_ms = i->idle;
      return 1;
    },
};

const int kDefaultPollsPerUpdate = 24;
// The largest int, used as the idle time when none is known: it is below no period, so it never
// counts as activity.
const int kNoIdleTime = 2147483647;

}  // namespace

const XCalls& realXCalls() { return kReal; }

KbddGeneric* allocKbddLinux() { return new KbddLinux; }

// The table is kept by reference and must outlive the probe.
KbddLinux::KbddLinux(const XCalls& calls, const char* display) : x(calls), displayName(display) {}

KbddLinux::~KbddLinux() {
  if (saver_info != nullptr) x.freeInfo(saver_info);
  if (dpy != nullptr) x.closeDisplay(dpy);
}

void KbddLinux::init_x_kbdd() {}

void KbddLinux::setPollsPerUpdate(int configured) {
  PollsPerUpdate = configured > 0 ? configured : kDefaultPollsPerUpdate;
  dprintfx(D_ALWAYS, "Set %s to %d\n", "POLLS_PER_UPDATE", PollsPerUpdate);
}

// Polls advances only while monitoring is off, and a connection is tried only when it is 0. With a
// limit of 24 and no display, polls 1, 25 and 49 try. After a successful connection the same call
// goes on to query.
int KbddLinux::checkKeyboard() {
  if (keybd_mouse_monitor_enabled == 0) {
    if (Polls == 0) {
      // The caller holds the configuration lock for read. It is given up while X is called, so a
      // slow server does not hold up a reload that needs the write lock, and is taken again before
      // returning.
      MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
      init_x_screen_saver_ext();
      MvNetProcess::lockConfigRead(__PRETTY_FUNCTION__);
    }
    // Comparing with >= also wraps the counter when a reload has lowered the limit below its
    // current value.
    if (++Polls >= PollsPerUpdate) Polls = 0;
    if (keybd_mouse_monitor_enabled == 0) return 0;
  }
  MvNetProcess::unlockConfig(__PRETTY_FUNCTION__);
  int is_active = active();
  MvNetProcess::lockConfigRead(__PRETTY_FUNCTION__);
  if (!is_active) return 0;
  dprintfx(D_ALWAYS, "Not idle\n");
  return 1;
}

int KbddLinux::open_display() {
  dprintfx(D_ALWAYS, "Attempting to connect to X server on '%s'\n", displayName.c_str());
  // A connection whose query failed is closed before a new one is made.
  if (dpy != nullptr) {
    x.closeDisplay(dpy);
    dpy = nullptr;
  }
  // The daemon keeps the identity the master started it with: changing the
  // effective user for the whole process would change it for every thread.
  dpy = x.openDisplay(displayName.c_str());
  dprintfx(D_ALWAYS, dpy != nullptr ? "Connection completed on '%s'\n" : "Connection failed on '%s'\n",
           displayName.c_str());
  return dpy != nullptr ? 0 : -1;
}

int KbddLinux::init_x_screen_saver_ext() {
  x.setIOErrorHandler();
  if (open_display() != 0) {
    dprintfx(D_ALWAYS, "Could not open display\n");
    return -1;
  }
  dprintfx(D_ALWAYS, "Display = %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(dpy)));
  if (x.queryExtension(dpy)) {
    dprintfx(D_ALWAYS, "Display supports ScreenSaverExtension\n");
  } else {
    dprintfx(D_ALWAYS, "Display DOES NOT supports ScreenSaverExtension\n");
  }
  if (saver_info != nullptr) {
    x.freeInfo(saver_info);
    saver_info = nullptr;
  }
  saver_info = x.allocInfo();
  if (saver_info == nullptr) {
    dprintfx(D_ALWAYS, "Unable to allocate XScreenSaverInfo storage for XScreenSaverQueryInfo call\n");
    return -1;
  }
  dprintfx(D_ALWAYS, "saver_info = %08x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(saver_info)));
  screen = x.defaultScreen(dpy);
  rootwindow = x.rootWindow(dpy, screen);
  // Reached only with a display, an info block and a root window in place, which active uses
  // without checking.
  keybd_mouse_monitor_enabled = 1;
  return 0;
}

// The comparison is strict: with a period of 5000 ms, 4999 is active and 5000 is not.
int KbddLinux::active() {
  keybd_mouse_idle = kNoIdleTime;
  unsigned long idle = 0;
  if (x.queryIdle(dpy, rootwindow, saver_info, &idle) != 0) {
    // The server reports an unsigned count of milliseconds; beyond the
    // largest int it is simply very idle.
    keybd_mouse_idle = idle > static_cast<unsigned long>(kNoIdleTime) ? kNoIdleTime : static_cast<int>(idle);
    dprintfx(D_ALWAYS, "screen saver idle time = %d seconds\n", keybd_mouse_idle / 1000);
    return keybd_mouse_idle < pollingFrequency ? 1 : 0;
  }
  fputs("Display DOES NOT supports ScreenSaverExtension", stdout);
  fflush(stdout);
  keybd_mouse_idle = kNoIdleTime;
  // The connection stays open here; the next open_display closes it, or the destructor does.
  keybd_mouse_monitor_enabled = 0;
  return 0;
}
