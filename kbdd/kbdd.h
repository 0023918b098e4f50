// Morv_kbdd, the keyboard activity daemon: on a workstation node it polls
// the X server's idle time and, each time it finds the user active, sends
// the local startd an XEventCmd datagram on the startd's Unix datagram
// socket, so that jobs can leave a desktop whose user is at it. It opens no
// listener and accepts no transaction; the keyboard timer's thread does the
// work, signals arrive on the framework's signal thread.
//
// Thread-safety: the poll runs on the timer thread with the configuration
// lock held for read (released around the X calls); SIGHUP re-reads the
// parameters under the write lock.
#ifndef MORV_KBDD_KBDD_H
#define MORV_KBDD_KBDD_H

#include <memory>

#include "kbdd/kbdd_linux.h"
#include "lib/fwork/interval_timer.h"
#include "lib/fwork/machine_queue.h"
#include "lib/fwork/net_process.h"
#include "lib/fwork/trans_action.h"

// The startd's datagram socket in the communication directory.
extern const char* const StartdUnixDgramFileName;

class Kbdd;

// One poll per period.
class KeyboardTimer : public IntervalTimer {
 public:
  explicit KeyboardTimer(Kbdd* k) : kbdd(k) {}
  ~KeyboardTimer() override;
  void IntervalAction() override;

 private:
  Kbdd* kbdd;
};

// The activity note to the startd: the header of 28 and an empty body.
class XEventCommand : public OutboundTransAction {
 public:
  XEventCommand();
  ~XEventCommand() override = default;
  void do_command() override;
};

class Kbdd : public MvNetProcess {
 public:
  Kbdd();
  ~Kbdd() override;

  static Kbdd* theKbdd;

  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  const char* netprocessService() override { return nullptr; }
  int netprocessStreamPort() override { return -1; }
  int netprocessDgramPort() override { return -1; }
  const char* myName() override { return "Morv_kbdd"; }
  const char* myDebugName() override { return "kbdd_debug"; }
  const char* myDCEName() override { return "Morv_kbdd"; }
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  int get_max_log_size() override;
  int get_max_logbuffer_size() override;
  int get_trunc_on_open() override;
  // The log first, so that the parameters read are logged in it.
  int init_params() override;
  int do_init_params() override;
  void init_printer(int reconfig) override;
  void init_queues() override {}

  void handleSigquit() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;

  void init_platform();
  void init_wakeup_timers();
  // Hands one activity note to the startd's queue.
  void update_startd();
  // One poll (the timer's action): orphan check, then the probe.
  void poll();

  // The probe; the daemon owns it. Tests give one of their own.
  void setPlatform(KbddGeneric* p);
  KbddGeneric* getPlatform() const { return platform; }
  int pollingFrequency() const { return PollingFrequency; }
  MachineQueue* startdQueue() const { return startd_unix_dgram_queue; }

 private:
  // Reads the configuration into the cluster model; -1 when it cannot.
  int loadConfiguration();
  void exitOn(const char* signal_name);

  MachineDgramQueue* startd_unix_dgram_queue = nullptr;
  KbddGeneric* platform = nullptr;
  KeyboardTimer keyboard_timer;
  int ConfigPollingFreq = 5;
  int PollingFrequency = 5000;
  string debug_flags;
};

#endif  // MORV_KBDD_KBDD_H
