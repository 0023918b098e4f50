// Feeds arbitrary bytes to the decoders of the cluster model, the events
// and the jobs with their steps (step variables, nodes, tasks, task
// instances, requirements, network usages, per-machine status): a read may
// fail, but must not crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "lib/config/mv_machine.h"
#include "lib/job/job.h"
#include "lib/job/rm_event.h"
#include "lib/job/scheduler_registration.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = [] {
    MvMachine::register_allocators();
    register_rm_event_allocators();
    register_job_allocators();
    context_factory().add_context_allocator(MV_SchedulerRegistrationType, &SchedulerRegistration::createNew);
    return true;
  }();
  (void)registered;
  datum in;
  in.dptr = const_cast<uint8_t*>(data);
  in.dsize = static_cast<int>(size);
  MvStream s(in, XDR_DECODE);
  for (int i = 0; i < 8; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) break;
    if (e == nullptr) break;
    Element::discard(e);
  }
  return 0;
}
