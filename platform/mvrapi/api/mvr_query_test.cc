// The pieces of the query interface that need no daemon: query
// definitions, the records both ends share, the reading of their items,
// and the identity helpers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "h/mvr_api.h"
#include "h/mvr_query_objects.h"
#include "lib/api/common/mv_error.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/api/mvr_query_internal.h"

namespace {

// Takes over the error: its text is copied out and the object deleted, so err must not be used
// after the call. A null error gives an empty text, which lets flagsOf() call this whether or not
// the definition was refused.
std::string explain(mvr_element_t* err) {
  if (err == nullptr) return "";
  string out;
  static_cast<MvError*>(err)->explain(out);
  delete static_cast<MvError*>(err);
  // Goes through c_str() because the function returns a std::string while out is the library's own
  // string type.
  return out.c_str();
}

class MvrQueryTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite; decoding the records needs the registered types.
  static void SetUpTestSuite() { register_query_allocators(); }
  // Releases the query after each test. RecordsTravelAndReadBack defines none, so the call also
  // runs with a null q.
  void TearDown() override { mvr_query_free_data(&handle, &q, nullptr); }

  // The flags and lists of the request a definition builds; -1 when refused.
  int flagsOf(int type, std::vector<mvr_query_filter> filters) {
    mvr_element_t* err = nullptr;
    int rc = mvr_query_set(&handle, &q, type, static_cast<int>(filters.size()), filters.data(), &err);
    explain(err);
    // The request is looked at after a success alone. The value -1 can stand for a refusal because
    // the expected flags of accepted definitions are not negative.
    return rc == MVR_API_OK ? q->request->getFlag() : -1;
  }

  mvr_resmgr_handle handle;
  mvr_query_handle_t* q = nullptr;
};

TEST_F(MvrQueryTest, DefinitionsBecomeRequests) {
  char host[] = "n1";
  // A filter's values are an array of C strings closed by a null pointer, so this one holds a
  // single host.
  char* hosts[] = {host, nullptr};
  struct Case {
    const char* what;
    int type;
    std::vector<mvr_query_filter> filters;
    int flags;
    int number;
  } cases[] = {
      {"machines, no filter", MVR_MACHINES_QUERY, {}, QUERY_ALL, 32},
      {"machines by host", MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, hosts}}, QUERY_HOST, 32},
      {"supernodes: all machines", MVR_SUPERNODE_QUERY, {}, QUERY_ALL, 32},
      {"cluster energy", MVR_CLUSTER_QUERY, {{MVR_QUERY_ENERGY, nullptr}}, QUERY_ENERGY, 18},
      {"jobs, medium alone: all jobs", MVR_JOBS_QUERY, {{MVR_QUERY_MEDIUM, nullptr}}, QUERY_ALL | QUERY_MEDIUM, 31},
      {"jobs by host, medium", MVR_JOBS_QUERY, {{MVR_QUERY_HOST, hosts}, {MVR_QUERY_MEDIUM, nullptr}},
       QUERY_HOST | QUERY_MEDIUM, 31},
      {"summary by user", MVR_JOBQ_SUMMARY_QUERY, {{MVR_QUERY_USER, nullptr}}, QUERY_USER, 231},
      {"summary total", MVR_JOBQ_SUMMARY_QUERY, {}, QUERY_ALL, 231},
      {"regions", MVR_REGIONS_QUERY, {}, QUERY_ALL, 207},
      {"machine groups", MVR_MACHINE_GROUP_QUERY, {}, QUERY_ALL, 230},
      {"energy tags", MVR_ENERGYTAG_QUERY, {}, QUERY_ALL, 247},
      {"statistics by step", MVR_WLMSTAT_QUERY, {{MVR_QUERY_STEPID, hosts}}, QUERY_STEPID, 97},
      {"a filter the type does not take", MVR_MACHINES_QUERY, {{MVR_QUERY_USER, hosts}}, -1, 0},
      {"an unknown type", 42, {}, -1, 0},
  };
  // One q serves all the cases, which also shows that flags do not carry over: "machines by host"
  // expects QUERY_HOST alone although the case before it set QUERY_ALL.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.flags, flagsOf(c.type, c.filters));
    // The number of a refused case is a filler and is not compared.
    if (c.flags >= 0) {
      EXPECT_EQ(c.number, q->number);
    }
  }
  // The last case of the table was refused, so a host query is defined again before its list is
  // read. A refusal here would fail too, since -1 has every bit set, QUERY_ALL included.
  EXPECT_EQ(0, flagsOf(MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, hosts}}) & QUERY_ALL);
  ASSERT_EQ(1, q->request->hostList().size());
  EXPECT_STREQ("n1", q->request->hostList()[0].c_str());
}

TEST_F(MvrQueryTest, RecordsTravelAndReadBack) {
  JobSummary* s = new JobSummary(string("ann"));
  // The references taken on the two records are given back by rel_ref once their bytes are
  // flushed.
  s->get_ref("test");
  s->running = 1;
  s->pending = 2;
  s->waiting = 3;
  s->held = 4;
  s->preempted = 5;
  WlmStat* w = new WlmStat();
  w->get_ref("test");
  w->step_id = string("n1.3.0");
  // Bit 40 lies beyond 32 bits, so a route or read that cut the total to an int would give 0 and
  // not 1099511627776.
  w->cpu_total = 1LL << 40;
  w->virt_mem_high_water = 77;

  datum d{};
  MvStream out(d, XDR_ENCODE);
  Element* e1 = s;
  Element* e2 = w;
  ASSERT_TRUE(out.route(e1) && out.route(e2));
  // The flush completes the buffer in d, so it has to come before the decoding stream is opened on
  // it.
  ASSERT_EQ(1, xdrbuf_flush(out));
  s->rel_ref("test");
  w->rel_ref("test");

  MvStream in(d, XDR_DECODE);
  Element* got_s = nullptr;
  Element* got_w = nullptr;
  // With a null target route_decode creates the object itself, by the kind found in the stream.
  // The records must be read in the order they were written.
  ASSERT_TRUE(Element::route_decode(in, got_s));
  ASSERT_TRUE(Element::route_decode(in, got_w));
  struct IntCase {
    Element* object;
    int spec;
    int expected;
  } ints[] = {{got_s, MVR_JobSummaryRunningCount, 1}, {got_s, MVR_JobSummaryPendingCount, 2},
              {got_s, MVR_JobSummaryWaitingCount, 3}, {got_s, MVR_JobSummaryHeldCount, 4},
              {got_s, MVR_JobSummaryPreemptedCount, 5}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.spec);
    // Starts at a value that no case expects, so a call that reports success without storing
    // anything is noticed.
    int v = -1;
    EXPECT_EQ(MVR_API_OK, mvr_get_data(&handle, c.object, c.spec, &v, nullptr));
    EXPECT_EQ(c.expected, v);
  }
  char* name = nullptr;
  ASSERT_EQ(MVR_API_OK, mvr_get_data(&handle, got_s, MVR_JobSummaryName, &name, nullptr));
  EXPECT_STREQ("ann", name);
  // The text handed out by mvr_get_data is the caller's to free.
  free(name);
  int64_t total = 0, high = 0;
  EXPECT_EQ(MVR_API_OK, mvr_get_data(&handle, got_w, MVR_WlmStatCpuTotal, &total, nullptr));
  EXPECT_EQ(MVR_API_OK, mvr_get_data(&handle, got_w, MVR_WlmStatVirtMemHighWater, &high, nullptr));
  EXPECT_EQ(1LL << 40, total);
  EXPECT_EQ(77, high);
  mvr_element_t* err = nullptr;
  int v;
  // Asks a WlmStat for an item of JobSummary, which its fetch() does not list, so the call must
  // fail and leave an error to explain.
  EXPECT_EQ(MVR_API_ERROR, mvr_get_data(&handle, got_w, MVR_JobSummaryName, &v, &err));
  EXPECT_NE("", explain(err));
  Element::discard(got_s);
  Element::discard(got_w);
  free(d.dptr);
}

TEST(MvrQueryCredTest, PeerCredentialsNameTheUserOfAUnixSocketOnly) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  // Preset to a value other than the expected user, so the comparison below holds only if the call
  // stored one.
  uid_t uid = uid_t(-1);
  EXPECT_EQ(0, mvr_peer_uid(sv[0], uid));
  // Both ends of the pair belong to this process, so the peer is the user running the test.
  EXPECT_EQ(getuid(), uid);
  close(sv[0]);
  close(sv[1]);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  // An internet socket carries no user of its peer, so the call must fail; the next check does the
  // same with a descriptor that is not open.
  EXPECT_EQ(-1, mvr_peer_uid(tcp, uid));
  close(tcp);
  EXPECT_EQ(-1, mvr_peer_uid(-1, uid));
}

TEST(MvrQueryCredTest, ForgedOrMissingCredentialsAreRefused) {
  // Points at a path that does not exist, so the result does not depend on whether a munge daemon
  // runs on the machine.
  setenv("MORV_MUNGE_SOCKET", "/nonexistent/munge.socket", 1);
  uid_t uid;
  string payload, why;
  EXPECT_EQ(-1, mvr_munge_decode(string("MUNGE:forged:"), uid, payload, why));
  // A refusal has to come with a reason for the caller to show.
  EXPECT_NE(0, why.length());
  string cred;
  EXPECT_EQ(-1, mvr_munge_encode(string("someone"), cred, why));
  // Cleared again, since the environment is shared with the tests that run later in this process.
  unsetenv("MORV_MUNGE_SOCKET");
}

}  // namespace
