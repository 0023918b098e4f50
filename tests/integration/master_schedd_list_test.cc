// The master's schedd list (15) as a program asks for it: one array of
// names and the end of the record, from any port of a cluster host. A
// node that does not hold the active resource manager role has asked for
// no list, so the array is empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/vector.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/master/master_harness.h"
#include "testing/standins/standin_reports.h"

namespace {

TEST(MasterScheddListTest, AnyProgramGetsAnArrayOfNames) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  m.configure("   startd_runs_here = false\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 20000)) << m.log();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int fd = connectFromAnyPort(m.address(), m.address(), m.port());
    ASSERT_GE(fd, 0);
    MvStream* s = fwork::openStream(fd);
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(fwork::writeHeader(*s, makeRouteFlag(MV_XactAPI, MV_XactMaster, GetScheddListTx)) &&
                s->endofrecord(TRUE));
    s->decode();
    Element* e = nullptr;
    ASSERT_TRUE(Element::route_decode(*s, e)) << m.log();
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(MV_ArrayType, e->type());
    EXPECT_EQ(MV_StringType, e->sub_type());
    Vector<string> names(0, 5);
    EXPECT_TRUE(e->to_vector(names));
    EXPECT_EQ(0, names.size());
    Element::discard(e);
    EXPECT_TRUE(s->skiprecord());
    fwork::closeStream(s);
  }
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

}  // namespace
