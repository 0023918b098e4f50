/*
 * Small checks of records that other parts of the model build on: migration and checkpoint
 * updates, machine and master configuration, run policies, adapter heartbeats and energy tags. The
 * tests build objects directly, call their setters and compare the getters, with no stream
 * involved. The reference counted ones are held and released by hand, and the counts themselves
 * are checked for the migration record.
 */
#include <gtest/gtest.h>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cfg_machine.h"
#include "lib/config/mv_config_master.h"
#include "lib/config/mv_runpolicy.h"
#include "lib/job/migrate_update_data.h"
#include "lib/job/mv_energy_tag.h"

namespace {

TEST(ModelRecordsTest, MigrationAndCheckpointRecords) {
  MigrateUpdateData* m = new MigrateUpdateData();
  EXPECT_EQ(MV_MigrateUpdateType, m->sub_type());
  EXPECT_EQ(UPDATE_FROM_SCHEDD, m->origin);
  EXPECT_EQ(0, m->start_time);
  m->migrateMsg(string("moving "));
  // A second message is appended to the first and does not replace it.
  m->migrateMsg(string("now"));
  EXPECT_EQ(string("moving now"), m->message);
  // The handlers must cope with a null step and answer 0.
  EXPECT_EQ(0, m->processMigrateEnd(nullptr));
  EXPECT_EQ(0, m->processMigratePaused(nullptr));
  {
    MigrateUpdateOutboundTransaction t(m);
    // The new record starts without references, so the only one is the transaction's.
    EXPECT_EQ(1, m->display_ref());
    EXPECT_EQ(239, t.commandNumber());
    // Taken before the block ends; otherwise the transaction's release would be the last one and m
    // would be gone before the next check.
    m->get_ref("test");
  }
  EXPECT_EQ(1, m->display_ref());  // the transaction gave its reference back
  m->rel_ref("test");

  CkptUpdateData c;
  EXPECT_EQ(CKPT_START, c.event);
  c.ckptErrmsg(string("disk "));
  c.ckptErrmsg(string("full"));
  EXPECT_EQ(string("disk full"), c.error_message);
}

TEST(ModelRecordsTest, ConfiguratorMachineAndMasterConfig) {
  MvCfgMachine* m = MvCfgMachine::allocateMvCfgMachine();
  m->get_ref("test");
  EXPECT_EQ(0, m->cfg_flags);
  EXPECT_EQ(0, m->globalExpandableConfigStrings->statementKeys.size());
  m->rel_ref("test");
  MvConfigMaster master;
  EXPECT_EQ(0, master.get_rawconfig_buffers().size());
  EXPECT_EQ(1, master.merge(nullptr));
  EXPECT_EQ(1, master.reInit());
  EXPECT_EQ(nullptr, master.select_substanza_list(0));
  EXPECT_EQ(nullptr, master.configStats());
}

TEST(ModelRecordsTest, RunPolicyWalksItsClasses) {
  MvRunpolicy p;
  EXPECT_EQ(nullptr, p.start());
  // With no limit set the answer is -1, not 0.
  EXPECT_EQ(-1, p.get_max_tasks_per_machine());
  p.addRunclass(new MvRunclass(string("small"), 4));
  p.addRunclass(new MvRunclass(string("large"), 1));
  int cur = 0;
  int n = 0;
  for (MvRunclass* c = p.getFirstMvRunclass(cur); c != nullptr; c = p.getNextMvRunclass(cur)) ++n;
  EXPECT_EQ(2, n);
  // Asking for the first class again restarts the walk, although cur has already run to the end.
  EXPECT_EQ(string("small"), p.getFirstMvRunclass(cur)->get_name());
}

TEST(ModelRecordsTest, AdapterHeartbeatSettings) {
  MvAdapterHeartbeat hb;
  hb.setHeartbeatPort(9700);
  hb.setHeartbeatInterval(30);
  EXPECT_EQ(9700, hb.heartbeatPort());
  EXPECT_EQ(30, hb.heartbeatInterval());
}

TEST(ModelRecordsTest, EnergyTagArraysStayParallel) {
  MvEnergyTag t;
  t.energy_tag_name(string("tag1"));
  t.user_id(1001);
  t.set_array_data(2400000, 10.5, 3.0, 120, 1.5);
  // Each call adds one entry to all the arrays, so index 1 must give values of this second call in
  // every array checked below.
  t.set_array_data(1800000, 8.0, 20.0, 150, 12.0);
  ASSERT_EQ(2, t.entries());
  EXPECT_EQ(1800000, t.frequency()[1]);
  EXPECT_EQ(150, t.estimated_time()[1]);
  EXPECT_EQ(12.0, t.perf_degradation()[1]);
  EXPECT_EQ(string("tag1"), t.energy_tag_name());
}

}  // namespace
