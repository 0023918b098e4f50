// The timer engine: one thread that sleeps until the earliest expiry and
// posts the events of the timers that are due, in expiry order.
#include "lib/thread/timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "lib/thread/sync_event.h"

namespace {

long long micros(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

timeval from_micros(long long us) {
  timeval t;
  t.tv_sec = static_cast<time_t>(us / 1000000LL);
  t.tv_usec = static_cast<suseconds_t>(us % 1000000LL);
  return t;
}

struct Engine {
  std::mutex mtx;                    // guards everything below and each timer's fields
  std::condition_variable cv;        // the queue changed or the clock moved
  std::condition_variable cv_done;   // a post finished
  std::multimap<long long, Timer*> queue;  // active timers by expiry
  Timer* firing = nullptr;           // the timer whose event is being posted
  bool started = false;
  bool kick = false;
  pthread_t tid;

  // Caller holds mtx.
  long long now() {
    TimerQueuedInterrupt::timer_manager.load()->refetchTod();
    return micros(Timer::tod);
  }

  void erase(Timer* t) {
    auto range = queue.equal_range(micros(t->tod_value));
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second == t) {
        queue.erase(it);
        return;
      }
    }
  }

  bool on_engine() { return started && pthread_equal(tid, pthread_self()); }

  // Caller holds 'l'. Waits until the engine is not posting 't's event,
  // unless the caller is the engine itself (a post that re-arms or cancels).
  void wait_not_firing(std::unique_lock<std::mutex>& l, Timer* t) {
    if (on_engine()) return;
    cv_done.wait(l, [this, t] { return firing != t; });
  }

  // Caller holds mtx.
  void ensure_started() {
    if (started) return;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    started = pthread_create(&tid, &a, &Engine::main, this) == 0;
    pthread_attr_destroy(&a);
  }

  static void* main(void* arg) {
    static_cast<Engine*>(arg)->loop();
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> l(mtx);
    for (;;) {
      long long t_now = now();
      while (!queue.empty() && queue.begin()->first <= t_now) {
        Timer* t = queue.begin()->second;
        queue.erase(queue.begin());
        t->flag = Timer::EXPIRED;
        SynchronizationEvent* ev = t->sync;
        firing = t;
        l.unlock();
        if (ev != nullptr) ev->post_ready();
        l.lock();
        firing = nullptr;
        cv_done.notify_all();
        t_now = now();
      }
      kick = false;
      if (queue.empty()) {
        cv.wait(l, [this] { return kick || !queue.empty(); });
      } else {
        long long wait_us = queue.begin()->first - t_now;
        cv.wait_for(l, std::chrono::microseconds(wait_us), [this] { return kick; });
      }
    }
  }
};

Engine& engine() {
  static Engine* e = new Engine;  // never destroyed: timers may be cancelled at exit
  return *e;
}

// Never destroyed, like the engine: the engine's thread reads the clock
// through it until the process is gone, after the static destructors ran.
union DefaultTimerMgr {
  TimerMgr mgr;
  DefaultTimerMgr() : mgr() {}
  ~DefaultTimerMgr() {}
} default_timer_manager;

}  // namespace

std::atomic<TimerMgr*> TimerQueuedInterrupt::timer_manager{&default_timer_manager.mgr};

timeval Timer::window_time = {0, 0};
timeval Timer::default_time = {0, 0};
timeval Timer::select_time = {0, 0};
timeval Timer::tod = {0, 0};
timeval* Timer::select_timer = nullptr;

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }

Timer::Timer() : tod_value{0, 0}, next(nullptr), sync(nullptr), flag(NOTSET) {}

Timer::~Timer() { cancel(); }

int Timer::enable(long ms, SynchronizationEvent* event) {
  if (ms < 0 || event == nullptr) return -1;
  Engine& e = engine();
  std::unique_lock<std::mutex> l(e.mtx);
  e.wait_not_firing(l, this);
  if (flag == TIMER_ACTIVE) e.erase(this);
  tod_value = from_micros(e.now() + static_cast<long long>(ms) * 1000LL);
  sync = event;
  flag = TIMER_ACTIVE;
  e.queue.emplace(micros(tod_value), this);
  e.ensure_started();
  e.kick = true;
  e.cv.notify_all();
  return 0;
}

int Timer::cancel() {
  Engine& e = engine();
  std::unique_lock<std::mutex> l(e.mtx);
  int rc = -1;
  if (flag == TIMER_ACTIVE || flag == SUSPENDED) {
    if (flag == TIMER_ACTIVE) e.erase(this);
    flag = CANCELED;
    rc = 0;
    timer_manager.load()->cancelPost(sync);
  }
  e.wait_not_firing(l, this);
  return rc;
}

int Timer::suspend() {
  Engine& e = engine();
  std::lock_guard<std::mutex> l(e.mtx);
  if (flag != TIMER_ACTIVE) return -1;
  e.erase(this);
  long long left = micros(tod_value) - e.now();
  tod_value = from_micros(left > 0 ? left : 0);
  flag = SUSPENDED;
  return 0;
}

int Timer::resume() {
  Engine& e = engine();
  std::lock_guard<std::mutex> l(e.mtx);
  if (flag != SUSPENDED) return -1;
  tod_value = from_micros(e.now() + micros(tod_value));
  flag = TIMER_ACTIVE;
  e.queue.emplace(micros(tod_value), this);
  e.ensure_started();
  e.kick = true;
  e.cv.notify_all();
  return 0;
}

Timer::Status Timer::status() const {
  Engine& e = engine();
  std::lock_guard<std::mutex> l(e.mtx);
  return flag;
}

void Timer::recheck() {
  Engine& e = engine();
  std::lock_guard<std::mutex> l(e.mtx);
  e.kick = true;
  e.cv.notify_all();
}
