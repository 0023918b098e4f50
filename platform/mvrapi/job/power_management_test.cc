#include "lib/job/power_management.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/fwork/machine.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/fwork/fwork_thread.h"

namespace {

class PowerManagementTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("S3TEST"); }
  void TearDown() override {
    unsetenv("S3TEST");
    MvMachine::clear_machines();
  }
  ResMgrPowerManagement pm;
};

TEST_F(PowerManagementTest, NodesAreNeverSuspendableWithoutAnEngine) {
  EXPECT_EQ(0, pm.check_rpower());
  EXPECT_FALSE(pm.S3Capable(string("node1"), nullptr));
  // The old test switch of the environment makes no node suspendable.
  setenv("S3TEST", "1", 1);
  EXPECT_EQ(0, pm.check_rpower());
  EXPECT_FALSE(pm.S3Capable(string("node1"), nullptr));
  EXPECT_EQ(nullptr, pm.readCoeffsFromDB(1));
  EXPECT_EQ(0, pm.readAllETagsFromDB().size());
  EXPECT_EQ(0, pm.loopMachineGroups());
}

TEST_F(PowerManagementTest, ClearCoefficientsFreesEveryBuffer) {
  Vector<datum> coeffs;
  for (int i = 0; i < 3; ++i) {
    datum d;
    d.dsize = 56;
    d.dptr = malloc(56);
    coeffs.insert(d);
  }
  pm.clear_coefficients(coeffs);  // the sanitizer build checks the buffers
  EXPECT_EQ(0, coeffs.size());
}

TEST_F(PowerManagementTest, EnergyAwareFlagReachesCurrentStartdMachines) {
  MvMachine* a = MvMachine::get_machine("nodeA", "", "test");
  MvMachine* b = MvMachine::get_machine("nodeB", "", "test");
  MvMachine* d = MvMachine::get_machine("default", "", "test");
  a->set_startd_runs_here(1);
  d->set_startd_runs_here(1);
  // nodeB runs no startd.
  a->resetAllChangeBits();
  pm.set_machines_energy_aware(1);
  EXPECT_EQ(1, a->get_energy_aware_enabled());
  EXPECT_EQ(1, a->isChanged(MV_VarMachineEnergyAwareEnabled));
  EXPECT_EQ(0, b->get_energy_aware_enabled());
  EXPECT_EQ(0, d->get_energy_aware_enabled());
  a->resetAllChangeBits();
  pm.set_machines_energy_aware(1);  // unchanged: not marked again
  EXPECT_EQ(0, a->isChanged(MV_VarMachineEnergyAwareEnabled));
  a->rel_ref("test");
  b->rel_ref("test");
  d->rel_ref("test");
}

TEST_F(PowerManagementTest, PowerStatesFromTheCentralManager) {
  const struct {
    const char* text;
    PowerStates state;
  } cases[] = {{"suspend", PowerManualS3}, {"on", PowerWorking}, {"off", PowerOff}, {"??", PowerError}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MvMachine* m = MvMachine::get_machine("node1", "", "test");
    std::map<string, string> states;
    states[string("node1")] = string(c.text);
    states[string("unknown")] = string("on");
    pm.SetPowerStates(states);
    EXPECT_EQ(c.state, m->PowerFlags());
    EXPECT_EQ(2, m->display_ref());  // the table's and ours: every lookup gave its reference back
    m->rel_ref("test");
  }
  EXPECT_EQ(1, pm.needUpdate());
  MvMachine* m = MvMachine::find_machine("node1", "test");
  EXPECT_EQ(string("Idle"), m->get_startd_state());
  EXPECT_EQ(0x1204u, m->state_flags & 0x1204u);
  m->rel_ref("test");
}

TEST_F(PowerManagementTest, PolicyCheckListHasEachNodeOnce) {
  pm.addNodePolicyChkList(string("n1"));
  pm.addNodePolicyChkList(string("n2"));
  pm.addNodePolicyChkList(string("n1"));
  EXPECT_EQ(2, pm.policy_chk_nodes.size());
  Vector<string>* nodes = new Vector<string>();
  nodes->insert(string("n1"));
  ResMgrPowerManagement::switchPowerState(nodes);  // takes the list over
}

TEST_F(PowerManagementTest, OutboundTransactionsTryThreeTimes) {
  Vector<string> nodes;
  nodes.insert(string("n1"));
  ChgPowerStateRetCodeOutboundTransaction t(nodes, PowerWorking);
  ASSERT_EQ(1, t._statelist.size());
  EXPECT_EQ(PowerWorking, t._statelist[0]);
  EXPECT_EQ(RETRY, t.reInit(1));
  EXPECT_EQ(RETRY, t.reInit(2));
  EXPECT_EQ(DEQUEUE, t.reInit(3));
  SendEnergyAwareInfoOutboundTransaction e(nullptr);
  EXPECT_EQ(246, e.commandNumber());
  EXPECT_EQ(RETRY, e.reInit(0));
  EXPECT_EQ(RETRY, e.reInit(0));
  EXPECT_EQ(DEQUEUE, e.reInit(0));
}

// The bytes one record of 'words' (big-endian 32-bit words) takes on a
// record stream: the last-fragment mark with the length, then the words.
std::string recordOf(const std::vector<uint32_t>& words) {
  std::string out;
  auto put = [&out](uint32_t w) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((w >> shift) & 0xff));
  };
  put(0x80000000u | static_cast<uint32_t>(4 * words.size()));
  for (uint32_t w : words) put(w);
  return out;
}

void putDouble(std::vector<uint32_t>& words, double d) {
  uint64_t bits;
  memcpy(&bits, &d, sizeof bits);
  words.push_back(static_cast<uint32_t>(bits >> 32));
  words.push_back(static_cast<uint32_t>(bits));
}

// 246 as it leaves for the central manager: the coefficient count, then
// per frequency the frequency and factors a to f as XDR doubles, and the
// end of the record; nothing at all to a central manager known to speak a
// version without power management.
TEST_F(PowerManagementTest, EnergyAwareInfoCarriesTheCoefficients) {
  MvCluster cluster;
  cluster.set_energy_aware_enabled(1);
  const double rows[2][7] = {{2400000, 1, 2, 3, 4, 5, 6}, {1200000, 0.5, -0.25, 0, 1e-3, 7, 8}};
  Vector<datum> coeffs;
  for (const auto& r : rows) {
    datum d;
    d.dsize = sizeof r;
    d.dptr = const_cast<double*>(r);
    coeffs.insert(d);
  }
  cluster.set_energy_coeffs(coeffs);  // copies
  std::vector<uint32_t> words{2};
  for (const auto& r : rows)
    for (double v : r) putDouble(words, v);
  const std::string full = recordOf(words);

  const struct {
    const char* name;
    int cm_version;  // -1: not known yet
    bool sent;
  } cases[] = {{"version not known", -1, true}, {"first with power", 230, true}, {"this build", 234, true},
               {"older peer", 229, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine cm(string("cm1"), string("127.0.0.1"));
    cm.setLastKnownVersion(c.cm_version);
    Machine* previous = nullptr;
    fwork::setRemoteMachine(&cm, &previous);
    SendEnergyAwareInfoOutboundTransaction t(&cluster);
    datum out = {};
    int rc;
    {
      MvStream s(out, XDR_ENCODE);
      rc = t.executeCommand(&s);
      xdrbuf_flush(s);
    }
    fwork::setRemoteMachine(previous);
    EXPECT_EQ(1, rc);
    std::string got(static_cast<const char*>(out.dptr), static_cast<size_t>(out.dsize > 0 ? out.dsize : 0));
    free(out.dptr);
    // The flush ends one more (empty) record of its own.
    EXPECT_EQ((c.sent ? full : std::string()) + recordOf({}), got);
  }
}

}  // namespace
