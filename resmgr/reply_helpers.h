// The helper threads of a long query reply: how many one reply starts, the
// memory streams in which they encode its batches, and the pipeline from
// the thread that finds the items to the stream that writes them
// (BatchedReply). Header-only.
#ifndef MORV_RESMGR_REPLY_HELPERS_H
#define MORV_RESMGR_REPLY_HELPERS_H

#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/sdo/mv_stream.h"
#include "lib/sdo/net_record_stream.h"
#include "lib/sdo/peer_version.h"
#include "lib/util/datum.h"

namespace reply_helpers {

// Starts threads that each run body(i), i from 0: as many as the
// processors less one, between 1 and 'most'; however many replies run at
// once, the process keeps to 'most_in_all' helpers counted in 'in_all'.
// None when no thread can be made (the reply is then routed alone).
template <class Body>
std::vector<std::thread> start(int most, std::atomic<int>& in_all, int most_in_all, Body body) {
  int helpers = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  if (helpers > most) helpers = most;
  if (helpers < 1) helpers = 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < helpers; ++i) {
    if (in_all.fetch_add(1) >= most_in_all) {
      in_all.fetch_sub(1);
      break;
    }
    try {
      threads.emplace_back([&in_all, body, i] {
        body(i);
        in_all.fetch_sub(1);
      });
    } catch (...) {
      in_all.fetch_sub(1);
      break;
    }
  }
  return threads;
}

// Gives a helper's memory stream the settings with which the reply's
// stream 'out' encodes, so that a batch holds the bytes 'out' would write.
inline void encodeLike(MvStream& mem, MvStream& out, int peer_version) {
  mem.setPeerVersion(peer_version);
  mem.setRouteFlag(out.routeFlag());
  mem.setSecurityMethod(out.securityMethod());
  mem.refreshRoute(out.refreshRoute());
  mem.routeListLocate(out.routeListLocate());
  mem.routeListOwner(out.routeListOwner());
}

// The limits of one kind of long reply.
struct BatchSizes {
  size_t batch;        // items a batch
  size_t first_batch;  // items a batch among the first 'batch' items ('batch': none smaller)
  size_t ahead;        // batches encoded ahead of the writer
  int helpers;         // helper threads a reply, the feeding one with them
  int helpers_in_all;  // helper threads of all replies of the kind
};

// A long reply written by the transaction's thread while helper threads
// encode it: one thread (the feed, on the first helper, or the caller
// before run()) hands the items over in order, published a batch at a
// time; each helper takes the next batch, encodes it into a memory stream
// with the settings of the reply's stream, and hands its bytes over; the
// transaction's thread writes the finished batches to its stream in order.
// So the reply holds the very bytes one thread encoding every item into
// the stream writes, and its first bytes leave before the feed is over.
// The feed never waits for the encoders (it may hold a lock a writer of
// the daemon's data waits for); at most 'ahead' encoded batches wait to be
// written, so the memory held is bounded whatever the number of items; the
// emptied buffers are handed back for later batches. The first batches may
// be smaller, so that the helpers share the first stream buffer's worth.
//
// An item whose encoding fails ends the items there, as on one thread:
// the bytes before it and its own partial bytes are written, then run()
// fails. A batch whose bytes could not be kept (no memory for them) fails
// the reply too, with none of its bytes written: lostBytes() then tells
// the caller that what was written lacks items, so that it does not end
// the reply as a whole one. 'Extra' is what a helper notes of a batch as
// it encodes it.
//
// Thread-safety: add() and finish() on the feeding thread only; run() on
// the transaction's thread. 'lock' guards the batches' hand-over.
template <class Item, class Extra>
class BatchedReply {
 public:
  struct Batch {
    std::vector<Item> items;  // fixed once published
    Extra extra{};            // set by the helper that encoded the batch
    size_t failed_at = 0;     // the item whose encoding failed, if it failed

   private:
    friend class BatchedReply;
    NetRecordStream::RecordBuffer bytes;
    int state = kWaiting;
    bool lost = false;  // failed without its bytes
  };

  // 'in_all' counts the helpers of every reply of the kind.
  BatchedReply(MvStream& out, const BatchSizes& sizes, std::atomic<int>& in_all)
      : out(out), sizes(sizes), in_all(in_all) {
    filling.reserve(batchLength(0));
  }

  // The feeding thread: hands over the next item; published with its
  // batch once the batch is whole.
  void add(Item item) {
    filling.push_back(item);
    if (filling.size() >= batchLength(filled)) publish(false);
  }
  // The feeding thread: publishes the last batch and the end of the items.
  void finish() { publish(true); }

  // Batch b's length: sizes.batch / sizes.first_batch small batches,
  // then batches of sizes.batch.
  size_t batchLength(size_t b) const {
    const size_t small = sizes.batch / sizes.first_batch;
    return b < small ? sizes.first_batch : sizes.batch;
  }

  // Writes every item to 'out', each encoded by encode(mem, item, extra)
  // (non-zero on success; it takes whatever lock the item needs). 'feed',
  // when set, hands the items over on the first helper (then an encoder
  // like the others) and finish() follows it; else they were handed over
  // before. written(batch, failed) follows each batch's write, 'failed'
  // null, or the item the reply failed at. 1 when every item was written,
  // 0 at the first failure; -1 when no helper thread could be started
  // (nothing was fed or written: route serially).
  template <class Encode, class Written>
  int run(const std::function<void()>& feed, Encode encode, Written written) {
    // The peer version as the transaction's thread routes for it.
    const int peer_version = route_peer_version(out);
    std::vector<std::thread> threads =
        start(sizes.helpers, in_all, sizes.helpers_in_all, [this, &feed, &encode, peer_version](int i) {
          if (i == 0 && feed) {
            feed();
            finish();
          }
          encodeBatches(encode, peer_version);
        });
    if (threads.empty()) return -1;
    int ok = 1;
    for (size_t b = 0;; ++b) {
      Bytes bytes;
      int state;
      const Batch* batch;
      {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return (b < batches.size() && batches[b].state >= kEncoded) || (fed && b >= batches.size()); });
        if (b >= batches.size()) break;
        // Found under the lock: the feed may grow the deque's index
        // meanwhile (the batches themselves stay in place).
        batch = &batches[b];
        state = batch->state;
        bytes = std::move(batches[b].bytes);
        written_count = b + 1;
      }
      space.notify_all();
      bool put = bytes.size <= UINT_MAX;
      if (put && (state == kEncoded || bytes.size > 0))
        put = out.putBytes(bytes.data, static_cast<unsigned>(bytes.size));
      if (state != kEncoded || !put) {
        // A batch too long to write is lost as well.
        lost = batch->lost || bytes.size > UINT_MAX;
        written(*batch, state == kEncoded ? &batch->items.front() : &batch->items[batch->failed_at]);
        ok = 0;
        break;
      }
      written(*batch, static_cast<const Item*>(nullptr));
      // The batch's memory goes back to the helpers for a later batch.
      bytes.size = 0;
      std::lock_guard<std::mutex> hold(lock);
      spare.push_back(std::move(bytes));
    }
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    space.notify_all();
    for (std::thread& t : threads) t.join();
    return ok;
  }

  // Whether run() failed at a batch whose bytes were lost (after run()).
  bool lostBytes() const { return lost; }

  // Appends every item handed over, in order (after run()).
  void items(std::vector<Item>& out_items) const {
    for (const Batch& b : batches) out_items.insert(out_items.end(), b.items.begin(), b.items.end());
  }

 private:
  enum { kWaiting = 0, kTaken = 1, kEncoded = 2, kFailed = 3 };
  using Bytes = NetRecordStream::RecordBuffer;

  // The feeding thread: publishes the batch being filled (the deque keeps
  // published batches in place), and with 'last' the end of the items.
  void publish(bool last) {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (!filling.empty()) {
        batches.emplace_back();
        batches.back().items.swap(filling);
        ++filled;
      }
      if (last) fed = true;
    }
    filling.clear();
    if (!last) filling.reserve(batchLength(filled));
    space.notify_all();
    done.notify_all();
  }

  // A helper thread: takes the next batch, encodes it into memory with the
  // settings of the reply's stream, hands the bytes over.
  template <class Encode>
  void encodeBatches(Encode& encode, int peer_version) {
    datum unused{};
    MvStream mem(unused, XDR_ENCODE);
    encodeLike(mem, out, peer_version);
    for (;;) {
      Bytes bytes;
      Batch* batch;
      {
        std::unique_lock<std::mutex> hold(lock);
        space.wait(hold, [&] { return stop || (next < batches.size() && next < written_count + sizes.ahead) || (fed && next >= batches.size()); });
        if (stop || next >= batches.size()) return;
        batch = &batches[next++];
        batch->state = kTaken;
        if (!spare.empty()) {
          bytes = std::move(spare.back());
          spare.pop_back();
        }
      }
      Extra extra{};
      int ok = 1;
      size_t i = 0;
      for (; ok && i < batch->items.size(); ++i) ok = encode(mem, batch->items[i], extra);
      // The batch's bytes leave in the stream's own buffer, which takes the
      // spare one for the next batch: no copy of the batch. A failed batch
      // keeps the bytes made before its failure.
      const int kept = mem.swapRecordBytes(bytes);
      if (!ok || !kept) mem.resetRecords();
      {
        std::lock_guard<std::mutex> hold(lock);
        batch->bytes = std::move(bytes);
        batch->extra = extra;
        // The item that failed; when the bytes were lost, the batch's
        // first, the first item not written.
        batch->failed_at = kept && !ok && i > 0 ? i - 1 : 0;
        batch->state = ok && kept ? kEncoded : kFailed;
        batch->lost = !kept;
      }
      done.notify_all();
    }
  }

  MvStream& out;
  const BatchSizes sizes;
  std::atomic<int>& in_all;
  // The feeding thread's: the batch being filled, and the batches
  // published.
  std::vector<Item> filling;
  size_t filled = 0;

  std::mutex lock;  // guards what follows
  std::condition_variable done;   // a batch was published or encoded, or the feed ended
  std::condition_variable space;  // a batch was published or written, the feed ended, or stop
  std::deque<Batch> batches;
  // Emptied batch buffers, kept for later batches: a reply's batches then
  // reuse a few blocks of memory instead of each taking fresh pages.
  std::vector<Bytes> spare;
  size_t next = 0;           // the next batch to take
  size_t written_count = 0;  // batches written to the stream
  bool fed = false;
  bool stop = false;
  bool lost = false;  // the transaction thread's: see lostBytes()
};

}  // namespace reply_helpers

#endif  // MORV_RESMGR_REPLY_HELPERS_H
