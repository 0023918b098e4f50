#include <condition_variable>
#include <mutex>

#include "lib/thread/sync_event.h"

// One blocked waiter, on its own thread's stack. The poster hands it the
// code under the waiter's own mutex; the waiter then returns without
// touching the event, which may already be gone.
struct EventWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  int code = 0;
  EventWaiter* next = nullptr;
};

Event::Event() : event_sem(1, 0, SEM_DEFAULT), code(0), posted(0), waiting(nullptr), waiter_count(0) {}

Event::~Event() {
  event_sem.p();
  if (!posted) do_post(-1);
  event_sem.v();
}

void Event::post_ready() {
  event_sem.p();
  if (!posted) do_post(0);
  event_sem.v();
}

int Event::wait() {
  event_sem.p();
  if (posted) {
    int c = code;
    event_sem.v();
    return c;
  }
  EventWaiter w;
  w.next = waiting;
  waiting = &w;
  ++waiter_count;
  event_sem.v();
  std::unique_lock<std::mutex> l(w.m);
  w.cv.wait(l, [&w] { return w.woken; });
  return w.code;
}

void Event::simple_wait() { (void)wait(); }

void Event::post(int c) {
  event_sem.p();
  do_post(c);
  event_sem.v();
}

void Event::reset(int c) {
  event_sem.p();
  posted = 0;
  code = c;
  event_sem.v();
}

int Event::is_posted() {
  event_sem.pr();
  int r = posted;
  event_sem.v();
  return r;
}

int Event::waiting_count() {
  event_sem.pr();
  int r = waiter_count;
  event_sem.v();
  return r;
}

void Event::do_post(int c) {
  code = c;
  posted = 1;
  EventWaiter* w = waiting;
  waiting = nullptr;
  waiter_count = 0;
  while (w != nullptr) {
    EventWaiter* next = w->next;  // read before the waiter may return
    std::lock_guard<std::mutex> l(w->m);
    w->code = c;
    w->woken = true;
    w->cv.notify_one();
    w = next;
  }
}
