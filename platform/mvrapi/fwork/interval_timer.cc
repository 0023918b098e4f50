#include "lib/fwork/interval_timer.h"

#include "lib/fwork/trans_action.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

IntervalTimer::IntervalTimer() : lock(1, 0), synch(0, 0) {}

IntervalTimer::~IntervalTimer() {
  update_interval(0);
  wait_till_inactive();
  delete aux;
  aux = nullptr;
  {
    std::lock_guard<std::mutex> hold(stateLock);
    stop = true;
  }
  MV_RELEASE_LOCK(synch, "interval timer synch");
  // The thread must be gone before its semaphores are.
  std::unique_lock<std::mutex> hold(stateLock);
  stateChanged.wait(hold, [&] { return !started || ended; });
  hold.unlock();
  timer.cancel();
}

void IntervalTimer::post_ready() { MV_RELEASE_LOCK(synch, "interval timer synch"); }

void IntervalTimer::update_interval(int ms) {
  // Under 'lock', so that the thread cannot set the timer again with the
  // period this call replaces.
  lock.p();
  period = ms > 0 ? ms : 0;
  timer.cancel();
  if (ms > 0) timer.enable(ms, this);
  lock.v();
}

int IntervalTimer::interval() {
  lock.p();
  int p = period;
  lock.v();
  return p;
}

void IntervalTimer::wakeup() {
  if (wakePending.exchange(true)) return;  // one is on its way
  lock.p();
  wakeRequested = true;
  lock.v();
  synch.v();
}

void IntervalTimer::wait_till_inactive() {
  std::unique_lock<std::mutex> hold(stateLock);
  stateChanged.wait(hold, [&] { return !active; });
}

int IntervalTimer::start(const char* name) {
  {
    std::lock_guard<std::mutex> hold(stateLock);
    if (started) return 0;
    started = true;
  }
  if (fwork::startThread(name, [this] { run(); }) != 0) {
    std::lock_guard<std::mutex> hold(stateLock);
    started = false;
    return -1;
  }
  return 0;
}

void IntervalTimer::run() {
  for (;;) {
    synch.p();  // until the timer (or wakeup) releases it
    {
      std::lock_guard<std::mutex> hold(stateLock);
      if (stop) break;
      // A release by the timer that fired just before the timer was
      // stopped runs nothing: whoever stopped it may already be tearing
      // the object down once it saw the action inactive.
      lock.p();
      bool due = period > 0 || wakeRequested;
      wakeRequested = false;
      // A wakeup from now on asks for another action.
      wakePending = false;
      lock.v();
      if (!due) continue;
      active = true;
    }
    if (lock_needed()) transactionGainControl();
    IntervalAction();
    if (lock_needed()) transactionReleaseControl();
    lock.p();
    ++actions;
    // The next period, unless the timer was stopped meanwhile.
    if (period > 0) timer.enable(period, this);
    lock.v();
    {
      std::lock_guard<std::mutex> hold(stateLock);
      active = false;
      stateChanged.notify_all();
    }
  }
  std::lock_guard<std::mutex> hold(stateLock);
  ended = true;
  stateChanged.notify_all();
}
