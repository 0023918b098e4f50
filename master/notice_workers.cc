#include "master/notice_workers.h"

NoticeWorkers::NoticeWorkers(int limit) : limit_(limit < 1 ? 1 : limit) {}

NoticeWorkers::~NoticeWorkers() { stop(); }

bool NoticeWorkers::run(std::function<void()> task) {
  std::lock_guard<std::mutex> hold(lock_);
  // Once stopping, only a running task may still add work.
  if (stopping_ && busy_ == 0) return false;
  tasks_.push_back(std::move(task));
  if (waiting_ > 0) {
    wake_.notify_one();
  } else if (static_cast<int>(threads_.size()) < limit_) {
    threads_.emplace_back(&NoticeWorkers::work, this);
    if (static_cast<int>(threads_.size()) > peak_) peak_ = static_cast<int>(threads_.size());
  }
  return true;
}

void NoticeWorkers::setLimit(int limit) {
  std::lock_guard<std::mutex> hold(lock_);
  limit_ = limit < 1 ? 1 : limit;
}

void NoticeWorkers::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++waiting_;
      wake_.wait(hold);
      --waiting_;
    }
    if (tasks_.empty()) return;  // stopping, and nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    hold.unlock();
    task();
    hold.lock();
    --busy_;
    if (busy_ == 0 && tasks_.empty()) idle_.notify_all();
  }
}

void NoticeWorkers::stop() {
  std::vector<std::thread> joined;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    wake_.notify_all();
  }
  // Workers leave once the queue is empty; a running task may still queue
  // more, which a remaining worker takes. Join in rounds until none is left.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (threads_.empty()) return;
      joined.swap(threads_);
    }
    for (std::thread& t : joined) t.join();
    joined.clear();
  }
}

int NoticeWorkers::threads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int>(threads_.size());
}

int NoticeWorkers::peakThreads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return peak_;
}

void NoticeWorkers::drain() {
  std::unique_lock<std::mutex> hold(lock_);
  idle_.wait(hold, [this] { return tasks_.empty() && busy_ == 0; });
}
