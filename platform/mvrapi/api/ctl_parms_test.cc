// Control parameters: what travels, and what a stream may not give.
#include "lib/api/common/ctl_parms.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/sdo/context.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "testing/decode_written.h"

namespace {

// Decodes what 'write' puts on a stream; null when the decoding fails.
template <class F>
CtlParms* decodeWritten(F write) {
  // The factory must know the type before decoding starts, or the stream's element could not be
  // created as CtlParms.
  context_factory().add_context_allocator(MV_CtlParmsType, &CtlParms::createNew);
  Element* back = testing_support::decodeWritten(write);
  // An element of another kind is discarded here and reported as null. A non-null result belongs
  // to the caller, who has to discard it.
  CtlParms* p = dynamic_cast<CtlParms*>(back);
  if (p == nullptr && back != nullptr) Element::discard(back);
  return p;
}

TEST(CtlParmsTest, TypeNamesAndRequesterTravel) {
  CtlParms p;
  EXPECT_EQ(BOOT, p.getType());
  // The qualified call is needed because CtlParms has its own getType(), which returns the control
  // type and hides the one for the command's origin.
  EXPECT_EQ(CMD_FROM_USER, p.CmdParms::getType());
  p.setType(DRAINCLASS);
  p.commandList().insert(string("small"));
  p.commandList().insert(string("large"));
  p.setName(string("alice"));
  p.setUid(1234);

  Element* e = &p;
  CtlParms* back = decodeWritten([&](MvStream& w) { return w.route(e); });
  // These assertions end the test before a null pointer is followed or a missing name is indexed.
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
  // One value just below the valid range and one just above it.
  for (int v : {-1, DUMPLOCKS + 1}) {
    SCOPED_TRACE(v);
    Element* bad = Element::allocate_int(v);
    EXPECT_EQ(0, p.do_insert(static_cast<MV_Specification>(MV_CtlParmsCommandtype), bad));
    // do_insert() reads the element without taking it over, so the test releases it whatever the
    // result.
    bad->deallocate();
    // A refused value must leave the earlier type in place, not a default.
    EXPECT_EQ(RESUME, p.getType());
  }
  // The upper bound itself is valid, which guards against an off-by-one in the range test.
  Element* last = Element::allocate_int(DUMPLOCKS);
  EXPECT_EQ(1, p.do_insert(static_cast<MV_Specification>(MV_CtlParmsCommandtype), last));
  last->deallocate();
  EXPECT_EQ(DUMPLOCKS, p.getType());
}

TEST(CtlParmsTest, KeywordsAndTheirWords) {
  // Each row gives the words typed, the expected return code, and the resulting type and list. In
  // rows with a negative code the type and list are mere fillers, because the loop moves on before
  // comparing them.
  struct Case {
    std::vector<std::string> words;
    int rc;
    CtlType type;
    std::vector<std::string> list;
  } cases[] = {
      {{"start"}, 0, BOOT, {}},
      {{"START", "drained"}, 0, BOOTDRAINED, {"drained"}},
      {{"start", "now"}, -2, BOOT, {}},
      {{"stop"}, 0, SHUTDOWN, {}},
      {{"recycle"}, 0, RECYCLE, {}},
      {{"reconfig"}, 0, REREAD_CONFIG, {}},
      {{"drain"}, 0, DRAIN, {}},
      {{"drain", "schedd"}, 0, DRAINSCHEDD, {}},
      {{"drain", "startd"}, 0, DRAINSTARTD, {}},
      {{"drain", "startd", "small", "large"}, 0, DRAINCLASS, {"small", "large"}},
      {{"drain", "startd", "allclasses"}, 0, DRAINCLASS, {"allclasses"}},
      {{"resume", "startd", "small"}, 0, RESUMECLASS, {"small"}},
      {{"resume", "schedd"}, 0, RESUMESCHEDD, {}},
      {{"resume"}, 0, RESUME, {}},
      {{"drain", "nodes"}, -2, BOOT, {}},
      {{"flush"}, 0, FLUSH, {}},
      {{"suspend"}, 0, SUSPEND, {}},
      {{"purge"}, -1, BOOT, {}},
      {{"purge", "m1", "m2"}, 0, PURGE, {"m1", "m2"}},
      {{"capture"}, -3, BOOT, {}},
      {{"capture", "ev1"}, 0, CAPTURE, {"ev1"}},
      {{"version"}, 0, VERSION, {}},
      {{"ckconfig"}, 0, CKCONFIG, {}},
      {{"rmshm"}, 0, RMSHM, {}},
      {{"dumplogs"}, 0, DUMPLOGS, {}},
      {{"dumplogs", "buffer"}, 0, DUMPLOGS, {"buffer"}},
      {{"dumplogs", "locks"}, 0, DUMPLOCKS, {}},
      {{"dumplogs", "all"}, -4, BOOT, {}},
      {{"restart"}, -2, BOOT, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& w : c.words) name += w + " ";
    SCOPED_TRACE(name);
    // setCtlParms() takes writable char pointers while the case is const, so the words are copied.
    // The copies must outlive argv, which points into them.
    std::vector<std::string> words = c.words;
    // Two leading words put the keyword at index 2, as on a real command line. For "drain startd
    // small" the count is 5, which leaves two words after the keyword.
    std::vector<char*> argv{const_cast<char*>("mvrctl"), const_cast<char*>("-q")};
    for (std::string& w : words) argv.push_back(&w[0]);
    // The closing null mirrors what main() receives; it is not part of the count, hence the size
    // minus one below.
    argv.push_back(nullptr);
    // A new object for each row keeps a list or type from an earlier row from hiding a mistake.
    CtlParms p;
    EXPECT_EQ(c.rc, p.setCtlParms(static_cast<int>(argv.size()) - 1, argv.data(), 2));
    if (c.rc != 0) continue;
    EXPECT_EQ(c.type, p.getType());
    std::vector<std::string> list;
    // The names are copied into standard strings so that order, count and spelling are compared in
    // one step.
    for (int i = 0; i < p.commandList().size(); ++i) list.push_back(p.commandList()[i].c_str());
    EXPECT_EQ(c.list, list);
  }
}

}  // namespace
