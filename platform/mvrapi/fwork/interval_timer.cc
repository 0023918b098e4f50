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
  lock.p();
  period = ms > 0 ? ms : 0;
  lock.v();
  timer.cancel();
  if (ms > 0) timer.enable(ms, this);
}

int IntervalTimer::interval() {
  lock.p();
  int p = period;
  lock.v();
  return p;
}

void IntervalTimer::wakeup() { synch.v(); }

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
      active = true;
    }
    if (lock_needed()) transactionGainControl();
    IntervalAction();
    if (lock_needed()) transactionReleaseControl();
    lock.p();
    ++actions;
    int p = period;
    lock.v();
    {
      std::lock_guard<std::mutex> hold(stateLock);
      active = false;
      stateChanged.notify_all();
    }
    if (p > 0) timer.enable(p, this);
  }
  std::lock_guard<std::mutex> hold(stateLock);
  ended = true;
  stateChanged.notify_all();
}
