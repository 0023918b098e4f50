// The activity probe of the keyboard daemon: polls the idle time that the X
// server's screen-saver extension reports and says whether the user touched
// the keyboard or the mouse within the last polling period.
//
// The X calls go through XCalls so that the polling schedule can be tested
// without a display; the default table calls libX11 and libXss.
// Thread-safety: one poll at a time, on the keyboard timer's thread.
#ifndef MORV_KBDD_KBDD_LINUX_H
#define MORV_KBDD_KBDD_LINUX_H

#include "lib/util/mvstring.h"

// The X and screen-saver calls the probe makes. The X headers' macros
// (Bool, Status, None, ...) would leak into every includer, so the display,
// the info block and windows travel as opaque values here.
struct XCalls {
  void (*setIOErrorHandler)();                 // installs the daemon's handler
  void* (*openDisplay)(const char* name);      // a Display*, null when none
  void (*closeDisplay)(void* dpy);
  int (*queryExtension)(void* dpy);            // 1 when the screen-saver extension is there
  void* (*allocInfo)();                        // an XScreenSaverInfo*, null on failure
  int (*defaultScreen)(void* dpy);
  unsigned long (*rootWindow)(void* dpy, int screen);
  void (*freeInfo)(void* info);
  // Non-zero when the query worked; then 'idle_ms' holds the idle time.
  int (*queryIdle)(void* dpy, unsigned long window, void* info, unsigned long* idle_ms);
};
// The table that calls the real libraries.
const XCalls& realXCalls();

// The probe interface: connect, then check once per poll.
class KbddGeneric {
 public:
  virtual ~KbddGeneric() = default;
  virtual void init_x_kbdd() {}
  // One poll: 1 when the user was active (the caller tells the startd).
  virtual int checkKeyboard() { return 0; }

 protected:
  void* dpy = nullptr;               // the display connection
  int screen = 0;
  unsigned long rootwindow = 0;
  long event[24] = {};                // room for one X event record
  int count = 0;
  int oldcount = 0;
  int idletime = 0;
};

// The screen-saver probe.
class KbddLinux : public KbddGeneric {
 public:
  explicit KbddLinux(const XCalls& x = realXCalls(), const char* display = ":0");
  ~KbddLinux() override;

  // Reads POLLS_PER_UPDATE ('polls_per_update' from the cluster, 0 = 24)
  // and logs it.
  void init_x_kbdd() override;
  void setPollsPerUpdate(int configured);
  int checkKeyboard() override;

  // The polling period in ms that the idle time is compared with.
  void setPollingFrequency(int ms) { pollingFrequency = ms; }

  int open_display();
  int init_x_screen_saver_ext();
  int active();

  int monitorEnabled() const { return keybd_mouse_monitor_enabled; }
  int idle() const { return keybd_mouse_idle; }
  int polls() const { return Polls; }
  int pollsPerUpdate() const { return PollsPerUpdate; }

 private:
  const XCalls& x;
  string displayName;
  int pollingFrequency = 5000;

  int keybd_mouse_monitor_enabled = 0;
  int keybd_mouse_idle = 2147483647;
  int Polls = 0;
  int PollsPerUpdate = 24;
  void* saver_info = nullptr;  // the XScreenSaverInfo the idle query fills
};

KbddGeneric* allocKbddLinux();

#endif  // MORV_KBDD_KBDD_LINUX_H
