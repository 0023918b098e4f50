// Control parameters: what travels, and what a stream may not give.
#include "lib/api/common/ctl_parms.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "testing/decode_written.h"

namespace {

// Decodes what 'write' puts on a stream; null when the decoding fails.
template <class F>
CtlParms* decodeWritten(F write) {
  context_factory().add_context_allocator(MV_CtlParmsType, &CtlParms::createNew);
  Element* back = testing_support::decodeWritten(write);
  CtlParms* p = dynamic_cast<CtlParms*>(back);
  if (p == nullptr && back != nullptr) Element::discard(back);
  return p;
}

TEST(CtlParmsTest, TypeNamesAndRequesterTravel) {
  CtlParms p;
  EXPECT_EQ(BOOT, p.getType());
  EXPECT_EQ(CMD_FROM_USER, p.CmdParms::getType());
  p.setType(DRAINCLASS);
  p.commandList().insert(string("small"));
  p.commandList().insert(string("large"));
  p.setName(string("alice"));
  p.setUid(1234);

  Element* e = &p;
  CtlParms* back = decodeWritten([&](MvStream& w) { return w.route(e); });
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(DRAINCLASS, back->getType());
  ASSERT_EQ(2, back->commandList().size());
  EXPECT_STREQ("small", back->commandList()[0].c_str());
  EXPECT_STREQ("large", back->commandList()[1].c_str());
  EXPECT_STREQ("alice", back->getName().c_str());
  EXPECT_EQ(1234u, back->getUid());
  Element::discard(back);
}

TEST(CtlParmsTest, UnknownControlTypeIsRefused) {
  CtlParms p;
  p.setType(RESUME);
  for (int v : {-1, DUMPLOCKS + 1}) {
    SCOPED_TRACE(v);
    Element* bad = Element::allocate_int(v);
    EXPECT_EQ(0, p.do_insert(static_cast<MV_Specification>(MV_CtlParmsCommandtype), bad));
    bad->deallocate();
    EXPECT_EQ(RESUME, p.getType());
  }
  Element* last = Element::allocate_int(DUMPLOCKS);
  EXPECT_EQ(1, p.do_insert(static_cast<MV_Specification>(MV_CtlParmsCommandtype), last));
  last->deallocate();
  EXPECT_EQ(DUMPLOCKS, p.getType());
}

}  // namespace
