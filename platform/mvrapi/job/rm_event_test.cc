/*
 * Checks resource-manager events from their creation to the freeing of their interface form. The
 * main test takes each kind through the factory, fills its payload, compares the bytes encoded
 * once with those of direct routing, and reads the event back from a memory stream. The other
 * tests cover a refused kind, types out of range and the freeing of interface events. Decoding
 * depends on the allocators that the fixture registers first, and reference counts show whether
 * payload objects were given back.
 */
#include "lib/job/rm_event.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "lib/config/mv_machine.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

class RmEventTest : public ::testing::Test {
 protected:
  // Reading an element back builds it through the context factory, so the allocators must be known
  // before a test calls roundTrip.
  void SetUp() override {
    MvMachine::register_allocators();
    register_rm_event_allocators();
  }

  // Writes 'e' to a memory stream and reads it back as a new element.
  Element* roundTrip(Element* e) {
    // Filled by the writer and then read by the second stream. The buffer outlives both streams
    // and is freed here at the end.
    datum out;
    {
      // The inner block ends the writer before reading begins, and the flush completes the record
      // in the buffer.
      MvStream w(out, XDR_ENCODE);
      EXPECT_TRUE(w.route(e));
      EXPECT_EQ(1, xdrbuf_flush(w));
    }
    Element* got = nullptr;
    {
      MvStream r(out, XDR_DECODE);
      EXPECT_TRUE(Element::route_decode(r, got));
    }
    free(out.dptr);
    // The new element is handed over without a reference; the test takes one and releases it when
    // done.
    return got;
  }

  // The bytes of one record with the event after a leading word: the event
  // routed, or its bytes from encodeOnce().
  static std::string eventRecord(RmEvent* e, bool once) {
    datum unused{};
    MvStream w(unused, XDR_ENCODE);
    w.encode();
    // Both forms start with the same word, so a difference between two records can only come from
    // the event. It also puts the event behind other data, not at the start of the record.
    int word = 203;
    Element* el = e;
    // With once set, encodeOnce must have succeeded before, or the record would hold the leading
    // word alone.
    bool ok = w.route(word) && (once ? w.putBytes(e->encodedBytes().data(),
                                                    static_cast<unsigned>(e->encodedBytes().size()))
                                     : w.route(el));
    std::string bytes;
    EXPECT_TRUE(ok && w.takeRecordBytes(bytes));
    return bytes;
  }
};

// A job of the test: any context will do as a payload.
class FakeJob : public Context {
 public:
  // The kind under which the main test registers createNew, so a decoded payload becomes a FakeJob
  // again.
  MV_Type sub_type() const override { return MV_StepType; }
  static Context* createNew() { return new FakeJob(); }
};

TEST_F(RmEventTest, EveryKindIsBuiltByTheFactoryAndRouted) {
  // Needed to rebuild the job payloads on decoding. It is taken out again at the end, so the
  // shared factory keeps no test class.
  context_factory().add_context_allocator(MV_StepType, &FakeJob::createNew);
  MvMachine* node = new MvMachine(string("node1"));
  // The test's own reference keeps the node alive through all kinds and is the single one expected
  // at the end.
  node->get_ref("test");
  node->set_opsys("Linux");

  for (int kind = 0; kind < MVR_EVENT_TYPE_COUNT; ++kind) {
    SCOPED_TRACE(mvr_event_type_name(kind));
    RmEvent* made = create_rm_event(kind);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(kind, made->eventType());
    EXPECT_EQ(rm_event_object_kind(kind), made->sub_type());
    // An event without a scheduler id is meant for every registration.
    EXPECT_EQ(string(), made->schedulerId());
    Context* by_factory = Context::allocate_context(rm_event_object_kind(kind));
    ASSERT_NE(nullptr, by_factory);
    EXPECT_EQ(kind, static_cast<RmEvent*>(by_factory)->eventType());
    Element::discard(by_factory);

    // Fill the payload the producers set.
    if (StringRmEvent* s = dynamic_cast<StringRmEvent*>(made)) s->value(string("payload"));
    if (MachineRmEvent* m = dynamic_cast<MachineRmEvent*>(made)) m->machineRouter().addHost(node);
    // The event takes the only reference to the new job, so the job goes when the event does.
    if (ObjectRmEvent* o = dynamic_cast<ObjectRmEvent*>(made)) o->object(new FakeJob());
    if (AllJobsRmEvent* a = dynamic_cast<AllJobsRmEvent*>(made)) {
      a->addJob(new FakeJob());
      a->addJob(new FakeJob());
    }
    if (JobIdChangedRmEvent* j = dynamic_cast<JobIdChangedRmEvent*>(made)) {
      j->old_job_id = "a.1";
      j->new_job_id = "b.1";
      j->new_job_mgr = "b";
      j->new_step_list.insert(string("b.1.0"));
    }
    if (JobStateChangeRmEvent* j = dynamic_cast<JobStateChangeRmEvent*>(made)) {
      j->step_id = "a.1.0";
      j->new_state = 3;
    }
    // Taken once the payload is complete and released at the end of the pass, which frees the
    // event with its payload.
    made->get_ref("test");

    // Encoded once, the record a scheduler gets is byte for byte the one
    // the event routed on the stream makes.
    ASSERT_EQ(1, made->encodeOnce());
    // Empty bytes would mean that the event was not encoded, and senders would route it instead.
    EXPECT_FALSE(made->encodedBytes().empty());
    EXPECT_EQ(eventRecord(made, false), eventRecord(made, true));

    Element* got = roundTrip(made);
    RmEvent* back = dynamic_cast<RmEvent*>(got);
    ASSERT_NE(nullptr, back);
    back->get_ref("test");
    EXPECT_EQ(kind, back->eventType());
    if (StringRmEvent* s = dynamic_cast<StringRmEvent*>(back)) {
      EXPECT_EQ(string("payload"), s->value());
    }
    if (MachineRmEvent* m = dynamic_cast<MachineRmEvent*>(back)) {
      // An assertion and not an expectation, because the next lines read entry 0.
      ASSERT_EQ(1, m->machineRouter().count());
      EXPECT_EQ(string("node1"), m->machineRouter().at(0)->name);
      EXPECT_EQ(string("Linux"), m->machineRouter().at(0)->get_opsys());
    }
    if (ObjectRmEvent* o = dynamic_cast<ObjectRmEvent*>(back)) {
      EXPECT_NE(nullptr, o->object());
    }
    if (AllJobsRmEvent* a = dynamic_cast<AllJobsRmEvent*>(back)) {
      EXPECT_EQ(2, a->jobs().size());
    }
    if (JobIdChangedRmEvent* j = dynamic_cast<JobIdChangedRmEvent*>(back)) {
      EXPECT_EQ(string("b.1"), j->new_job_id);
      ASSERT_EQ(1, j->new_step_list.size());
    }
    if (JobStateChangeRmEvent* j = dynamic_cast<JobStateChangeRmEvent*>(back)) {
      EXPECT_EQ(string("a.1.0"), j->step_id);
      EXPECT_EQ(3, j->new_state);
    }
    back->rel_ref("test");
    made->rel_ref("test");
  }
  EXPECT_EQ(1, node->display_ref());  // every router gave its reference back
  node->rel_ref("test");
  context_factory().remove_context_allocator(MV_StepType);
}

TEST_F(RmEventTest, AnEventOfAnotherKindIsRefused) {
  // A delete-job event whose kind item says machine-down.
  DeleteJobRmEvent* e = new DeleteJobRmEvent();
  e->get_ref("test");
  Element* wrong = Element::allocate_int(MVR_MACHINE_DOWN_EVENT);
  EXPECT_EQ(0, e->do_insert(MV_VarResourceManagerEvent_event_type, wrong));
  // do_insert only reads the element and does not take it over, so the test frees it.
  wrong->deallocate();
  e->rel_ref("test");
  // The valid types run from 0 to 14, so 15 and -1 are the nearest values outside on either side.
  EXPECT_EQ(nullptr, create_rm_event(15));
  EXPECT_EQ(nullptr, create_rm_event(-1));
  EXPECT_STREQ("MVR_UNKNOWN_EVENT", mvr_event_type_name(99));
}

TEST_F(RmEventTest, FreeEventDataFreesTheInterfaceForms) {
  // The interface form is released with free, so every block here must come from malloc, calloc or
  // strdup.
  mvr_event* e = static_cast<mvr_event*>(malloc(sizeof(mvr_event)));
  e->event_type = MVR_JOB_ID_CHANGE_EVENT;
  // Zeroed memory leaves new_job_mgr and newSteplist null, which covers the freeing of a partly
  // filled event.
  mvr_jobid_change_event_data* d =
      static_cast<mvr_jobid_change_event_data*>(calloc(1, sizeof(mvr_jobid_change_event_data)));
  d->old_job_id = strdup("a.1");
  d->new_job_id = strdup("b.1");
  // One text and the null pointer that ends the list; the two jobs below need three places for the
  // same reason.
  d->oldSteplist = static_cast<char**>(calloc(2, sizeof(char*)));
  d->oldSteplist[0] = strdup("a.1.0");
  e->event_data = d;
  freeEventData(&e);
  EXPECT_EQ(nullptr, e);

  mvr_event* jobs = static_cast<mvr_event*>(malloc(sizeof(mvr_event)));
  jobs->event_type = MVR_ALL_JOBS_EVENT;
  void** list = static_cast<void**>(calloc(3, sizeof(void*)));
  FakeJob* j1 = new FakeJob();
  FakeJob* j2 = new FakeJob();
  // The label matches the one that freeEventData uses for its release.
  j1->get_ref("mvr_event");
  j2->get_ref("mvr_event");
  // Cast before it becomes a void*, since the freeing side reads it back as a Context*.
  list[0] = static_cast<Context*>(j1);
  list[1] = static_cast<Context*>(j2);
  jobs->event_data = list;
  freeEventData(&jobs);  // both jobs released (the sanitizer build checks the leak)
  EXPECT_EQ(nullptr, jobs);
  freeEventData(nullptr);
}

}  // namespace
