#include "lib/api/common/ckpt_parms.h"

#include <gtest/gtest.h>

#include "lib/api/common/migrate_parms.h"
#include "lib/job/cpu_usage.h"
#include "lib/sdo/elements.h"

namespace {

// A credential that says when it goes.
class Credential : public Context {
 public:
  // The counter belongs to the test and must outlive the object, whose destructor adds one to it.
  explicit Credential(int* gone) : gone_(gone) {}
  ~Credential() override { ++*gone_; }
  const char* type_name() const override { return "Credential"; }
  Element* fetch(const char* item) override { return Context::fetch(item); }

 private:
  int* gone_;
};

TEST(CkptParmsTest, FreshParametersAreEmpty) {
  VelkorCkptParms p(CMD_FROM_STARTD);
  EXPECT_EQ(CMD_FROM_STARTD, p.getType());
  EXPECT_EQ(CKPT_NONE, p.ckptType());
  EXPECT_EQ(0, p.stepId().length());
  EXPECT_EQ(0, p.velkorJobID().length());
  EXPECT_EQ(nullptr, p.credential());
  EXPECT_EQ(0, p.softLimitExceeded());
  EXPECT_EQ(0, p.ckptTimeLimit().hard());
  EXPECT_EQ(0, p.ckptTimeLimit().soft());
}

TEST(CkptParmsTest, ItemsGoInAndComeOut) {
  struct Case {
    int item;
    const char* text;  // null: an integer item
    int value;
  } cases[] = {
      {MV_VarCkptParmsStepId, "node1.4.0", 0},
      {MV_VarCkptParmsCkptType, nullptr, CKPT_AND_HOLD},
      {MV_VarVelkorCkptParmsVelkorJobID, "v-17", 0},
      {MV_VarVelkorCkptParmsCkptDir, "/ckpt/dir", 0},
      {MV_VarVelkorCkptParmsSoftLimitExceeded, nullptr, 1},
      {MV_VarVelkorCkptParmsScheddHostName, "schedd1", 0},
  };
  VelkorCkptParms p(CMD_FROM_STARTD);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    MV_Specification spec = static_cast<MV_Specification>(c.item);
    Element* in = c.text != nullptr ? Element::allocate_string(string(c.text)) : Element::allocate_int(c.value);
    EXPECT_EQ(1, p.do_insert(spec, in));
    // The input is given up before the value is fetched, so what comes out must be what the
    // parameters kept for themselves.
    in->deallocate();
    Element* out = p.fetch(spec);
    ASSERT_NE(nullptr, out);
    if (c.text != nullptr) {
      string t;
      ASSERT_TRUE(out->to_string(t));
      EXPECT_STREQ(c.text, t.c_str());
    } else {
      int v = -1;
      ASSERT_TRUE(out->to_int(v));
      EXPECT_EQ(c.value, v);
    }
    out->deallocate();
  }
  EXPECT_EQ(CKPT_AND_HOLD, p.ckptType());
  EXPECT_STREQ("schedd1", p.scheddHost().c_str());

  Element* bad = Element::allocate_int(7);  // no such checkpoint kind
  // 7 is outside the range do_insert accepts, so it returns 0 and the kind set by the table stays.
  EXPECT_EQ(0, p.do_insert(static_cast<MV_Specification>(MV_VarCkptParmsCkptType), bad));
  bad->deallocate();
  EXPECT_EQ(CKPT_AND_HOLD, p.ckptType());
}

// The first credential counts 1 for the test and 2 while p holds it, then 1 again after the block;
// the last rel_ref destroys it and gone becomes 1. The second starts without a reference, gets its
// only one from credential(), and goes with the parameters, making gone 2.
TEST(CkptParmsTest, DestructionReleasesTheCredential) {
  int gone = 0;
  Credential* c = new Credential(&gone);
  c->get_ref("test");
  {
    VelkorCkptParms p(CMD_FROM_STARTD);
    p.credential(c);
    EXPECT_EQ(2, c->display_ref());
  }
  EXPECT_EQ(1, c->display_ref());
  c->rel_ref("test");
  EXPECT_EQ(1, gone);

  VelkorCkptParms* only = new VelkorCkptParms(CMD_FROM_STARTD);
  only->credential(new Credential(&gone));  // the parameters hold the only reference
  delete only;
  EXPECT_EQ(2, gone);
}

TEST(MigrateParmsTest, DestructionReleasesCredentialAndCpuUsages) {
  int gone = 0;
  CpuUsage* kept = new CpuUsage();
  kept->get_ref("test");
  {
    MigrateParms p(CMD_FROM_SCHEDD);
    EXPECT_EQ(0, p.fromHostList().size());
    EXPECT_EQ(0, p.toHostList().size());
    p.credential(new Credential(&gone));
    p.addCpuUsage(kept);
    p.addCpuUsage(new CpuUsage());  // the parameters hold the only reference
    p.addCpuUsage(nullptr);         // ignored
    // Three calls give two entries, because the null is not stored.
    EXPECT_EQ(2, p.cpuUsageList().size());
    EXPECT_EQ(2, kept->display_ref());
  }
  EXPECT_EQ(1, gone);
  // Only the reference of p is gone; the test's own keeps this object alive until the rel_ref
  // below.
  EXPECT_EQ(1, kept->display_ref());
  kept->rel_ref("test");
}

}  // namespace
