// The simulated cluster's configuration as the configuration reader sees
// it: every machine once, with an address of its own, in one group of a
// region whose manager belongs to it.
#include "bench/cluster_sim/sim_layout.h"

#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "lib/config/config_data.h"
#include "lib/config/config_reader.h"

namespace {

// Gives each test a fresh folder under /tmp and removes it afterwards, with whatever the layouts
// wrote there.
class SimLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sim_layout_XXXXXX";
    // When this fails, gtest skips the test body, so no layout is written without a folder.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string dir_;
};

// Writes each layout, reads it back with the real ConfigReader and compares what the reader found
// with the sizes asked for, so both the syntax and the placement are tested.
TEST_F(SimLayoutTest, WrittenClusterReadsBackWithEveryMachineInPlace) {
  struct Case {
    int machines, groups, regions, schedds;
  } cases[] = {{1, 1, 1, 0}, {7, 3, 2, 2}, {300, 6, 2, 4}, {70000, 15, 3, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.machines) + " machines");
    SimLayout l;
    // Named after the machine count, so the cases need different counts to keep their files apart.
    l.dir = dir_ + "/c" + std::to_string(c.machines);
    l.machines = c.machines;
    l.groups = c.groups;
    l.regions = c.regions;
    l.schedds = c.schedds;
    std::string why;
    ASSERT_TRUE(l.write(&why)) << why;
    ConfigReader reader;
    std::unique_ptr<ConfigData> cfg = reader.read((l.dir + "/Morv_config").c_str());
    ASSERT_TRUE(cfg != nullptr) << (reader.errors().empty() ? "" : reader.errors()[0].text().c_str());

    std::vector<string> names = cfg->machineNames();
    ASSERT_EQ(static_cast<int>(names.size()), c.machines + 1);  // and rm1
    std::set<std::string> addresses;
    std::map<std::string, std::string> region_of;
    int schedds = 0;
    for (const string& n : names) {
      std::string a = cfg->getString(CFG_MACHINE, n.c_str(), "address").c_str();
      EXPECT_EQ(a.rfind("127.", 0), 0u) << a;
      // insert() reports false for an address that is already in the set.
      EXPECT_TRUE(addresses.insert(a).second) << "address used twice: " << a;
      if (n == "rm1") {
        EXPECT_EQ(a, "127.0.0.1");
        // rm1 belongs to no group, so it must leave the loop before the group and region are
        // looked up.
        continue;
      }
      const ConfigStanza* g = cfg->machineGroupOf(n.c_str());
      ASSERT_NE(g, nullptr) << n.c_str();
      // The written file gives the region only in the group's stanza, so a value here shows that
      // the machine takes it from its group.
      std::string r = cfg->getString(CFG_MACHINE, n.c_str(), "region").c_str();
      EXPECT_FALSE(r.empty()) << n.c_str();
      region_of[n.c_str()] = r;
      // Adds one for true. Machines without a line of their own count by the default stanza, which
      // says false.
      schedds += cfg->getBool(CFG_MACHINE, n.c_str(), "schedd_runs_here");
    }
    EXPECT_EQ(schedds, c.schedds);
    int regions = 0;
    for (const ConfigStanza* st : cfg->stanzas(CFG_REGION)) {
      // The default stanza is no region of the layout and would make the count too high.
      if (st->name() == ConfigData::kDefaultName) continue;
      ++regions;
      std::vector<string> mgrs = cfg->getList(CFG_REGION, st->name().c_str(), "region_mgr_list");
      ASSERT_EQ(mgrs.size(), 1u);
      // region_of was filled by the loop over the machines; a manager missing from it would give
      // an empty text and fail here.
      EXPECT_EQ(region_of[mgrs[0].c_str()], st->name().c_str());
    }
    EXPECT_EQ(regions, c.regions);
    int groups = 0;
    for (const ConfigStanza* st : cfg->stanzas(CFG_MACHINE_GROUP)) groups += st->name() != ConfigData::kDefaultName;
    EXPECT_EQ(groups, c.groups);
  }
}

// Covers the limits on counts, group size and directory. The large case has 10,001 machines in 2
// groups, so one group would need 5,001.
TEST_F(SimLayoutTest, SizesThatCannotBeLaidOutAreRefused) {
  struct Case {
    const char* what;
    int machines, groups, regions, schedds;
    const char* dir;
  } cases[] = {
      {"no machine", 0, 1, 1, 0, "/tmp/x"},
      {"fewer groups than regions", 10, 1, 2, 0, "/tmp/x"},
      {"more schedds than machines", 2, 1, 1, 3, "/tmp/x"},
      {"group too large for one machine list", 10001, 2, 1, 0, "/tmp/x"},
      {"relative directory", 2, 1, 1, 0, "x"},
      {"directory that would expand", 2, 1, 1, 0, "/tmp/$(LOG)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimLayout l;
    l.machines = c.machines;
    l.groups = c.groups;
    l.regions = c.regions;
    l.schedds = c.schedds;
    l.dir = c.dir;
    EXPECT_FALSE(l.check().empty());
    std::string why;
    // write() runs the same check before it makes any folder, so these cases leave nothing on the
    // disk.
    EXPECT_FALSE(l.write(&why));
    EXPECT_FALSE(why.empty());
  }
}

// The indexes sit on both sides of each carry: 249 is the last with y = 1, 250 moves y to 2,
// 62,499 fills y and z, and 62,500 moves x to 2. The last index allowed gives x = 200.
TEST(SimAddressTest, AddressesStayInsideTheLoopbackNetAndNeverTakeTheDaemons) {
  struct Case {
    int index;
    const char* address;
  } cases[] = {{0, "127.1.1.1"}, {249, "127.1.1.250"}, {250, "127.1.2.1"}, {62499, "127.1.250.250"},
               {62500, "127.2.1.1"}, {kSimMaxMachines - 1, "127.200.250.250"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(simAddress(c.index), c.address);
  }
}

}  // namespace
