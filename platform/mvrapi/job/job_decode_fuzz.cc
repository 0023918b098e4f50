// Feeds arbitrary bytes to the decoder of jobs and their steps (with step
// variables, nodes, tasks, task instances, requirements, network usages and
// per-machine status): a read may fail, but must not crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    MvMachine::register_allocators();
    register_job_allocators();
    return true;
  }();
  (void)registered;
  datum in;
  in.dptr = const_cast<uint8_t*>(data);
  in.dsize = static_cast<int>(size);
  MvStream s(in, XDR_DECODE);
  for (int i = 0; i < 4; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) break;
    if (e == nullptr) break;
    Element::discard(e);
  }
  return 0;
}
