/*
 * Round-trips a small configuration through its packed buffers and checks what the reader accepts
 * and refuses. Before each test the fixture writes two files to a temporary directory, parses them
 * with ConfigReader and packs the result with buildConfigBuffers. The tests then unpack the
 * buffers and compare, decode the front of one buffer by hand through MvStream, or swap and
 * shorten single buffers to see the read fail. Damage is done on a copied vector of datum whose
 * entries still point at the fixture's bytes, so those are freed once, in TearDown.
 */
#include "lib/config/config_buffers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <string>

#include "lib/config/config_reader.h"
#include "lib/config/mv_items.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "testing/conf/config_compare.h"

namespace {

// CM_LOG is not set here, yet a test expects it below /var/tmp/morv/log, so a value no file gives
// must also survive the buffers.
const char kConfig[] =
    "ADMIN_FILE = Morv_admin\n"
    "LOG = /var/tmp/morv/log\n"
    "MASTER_LOG = $(LOG)/Master.log\n"
    "CENTRAL_MANAGER_LIST = nodeA\n"
    "RESOURCE_MGR_LIST = nodeB nodeA\n"
    "FS_NOTIFY = 1000 2000\n"
    "INTERNAL_DAEMON_SOCKET_FAMILY = inet6\n";

// Several tests rest on what is absent here: there is no default user and no multicluster stanza.
// The group grp1 also lists nosuch, which has no machine stanza, so setChangeMark must refuse that
// name.
const char kAdmin[] =
    "east: type = region\n"
    "   region_mgr_list = nodeB\n"
    "west: type = region\n"
    "default: type = machine\n"
    "   schedd_runs_here = true\n"
    "default: type = machine_group\n"
    "   max_starters = 4\n"
    "grp1: type = machine_group\n"
    "   machine_list = nodeC nodeB nosuch\n"
    "   region = east\n"
    "grp2: type = machine_group\n"
    "   machine_list = nodeD\n"
    "nodeA: type = machine\n"
    "   address = 127.0.0.2\n"
    "   alias = a1 a2\n"
    "   adapter_stanzas = nodeA.eth0\n"
    "   resources = ConsumableCpus(ALL) ConsumableMemory(2 gb)\n"
    "nodeB: type = machine\n"
    "   address = 127.0.0.3\n"
    "   adapter_stanzas = nodeB.eth0\n"
    "nodeC: type = machine\n"
    "nodeD: type = machine\n"
    "   region = west\n"
    "nodeA.eth0: type = adapter\n"
    "   interface_address = 127.0.0.2\n"
    "nodeB.eth0: type = adapter\n"
    "   adapter_name = eth0\n"
    "spare.ib0: type = adapter\n"
    "   adapter_kind = infiniband\n"
    "default: type = class\n"
    "   maxjobs = 10\n"
    "short: type = class\n"
    "   class_comment = 100% short jobs\n"
    "long: type = class\n"
    "   priority = -5\n"
    "alice: type = user\n"
    "   default_class = short\n"
    "staff: type = group\n"
    "   include_users = alice bob\n"
    "default: type = cluster\n"
    "other: type = cluster\n";

// The parsed configuration is kept beside its buffers, so a test can change it, free the buffers
// and build them again.
class ConfigBuffersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/morv_buffers_test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // reader finds complete files.
    std::ofstream(dir_ + "/Morv_config") << kConfig;
    std::ofstream(dir_ + "/Morv_admin") << kAdmin;
    ConfigReader reader;
    config_ = reader.read((dir_ + "/Morv_config").c_str());
    ASSERT_NE(nullptr, config_) << (reader.errors().empty() ? "" : reader.errors()[0].text().c_str());
    string why;
    ASSERT_EQ(0, buildConfigBuffers(*config_, 115, &buffers_, &why)) << why.c_str();
  }
  void TearDown() override {
    // Runs even when SetUp stopped at a failed assertion, so it may meet buffers that were never
    // built.
    freeConfigBuffers(&buffers_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  // The names of the pairs of one buffer, in order.
  std::vector<std::string> names(int index) {
    std::vector<std::string> out;
    datum d = buffers_[index];
    MvStream s(d, XDR_DECODE);
    for (;;) {
      Element* e = nullptr;
      // A failed decode ends the list just as the end element does; callers must check that the
      // list is not empty.
      if (!Element::route_decode(s, e) || e == nullptr) break;
      if (e->type() != MV_StringType) {
        Element::discard(e);
        break;
      }
      string n;
      e->to_string(n);
      Element::discard(e);
      out.push_back(n.c_str());
      // A name is followed by a kind number and then the object of that kind, and both must be
      // consumed to stand at the next name. When the object cannot be decoded, the name already
      // pushed is kept and the list ends there.
      int kind = 0;
      Element* obj = nullptr;
      if (!s.route(kind) || !Element::route_decode_kind(s, kind, obj)) {
        // Stanza objects are not in the context factory: skip the rest.
        break;
      }
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<ConfigData> config_;
  // Indexed by the *_BUFFER_INDEX constants.
  std::vector<datum> buffers_;
};

TEST_F(ConfigBuffersTest, BuffersReadBackToTheSameConfiguration) {
  ASSERT_EQ(size_t(SHM_CONFIG_BUFFER_COUNT), buffers_.size());
  string why;
  std::unique_ptr<ConfigData> back = readConfigBuffers(buffers_.data(), int(buffers_.size()), &why);
  ASSERT_NE(nullptr, back) << why.c_str();
  expectSameConfig(*config_, *back);
  // These checks follow single paths of the lookup on the unpacked side: short has its own
  // comment, nodeC gets east through grp1, and long gets 10 from the default class.
  EXPECT_STREQ("100% short jobs", back->getString(CFG_CLASS, "short", "class_comment").c_str());
  EXPECT_TRUE(back->getBool(CFG_MACHINE, "nodeB", "schedd_runs_here"));  // the default machine's
  EXPECT_STREQ("east", back->getString(CFG_MACHINE, "nodeC", "region").c_str());  // its group's
  EXPECT_EQ(10, back->getInt(CFG_CLASS, "long", "maxjobs"));
  EXPECT_STREQ("/var/tmp/morv/log/Master.log", back->globalString("MASTER_LOG").c_str());
  EXPECT_STREQ("/var/tmp/morv/log/CMLog", back->globalString("CM_LOG").c_str());
}

TEST_F(ConfigBuffersTest, ChangeMarksTravelWithTheirMachine) {
  struct Case {
    const char* what;
    const char* machine;
    int item;
    int on;
    int rc;
  } cases[] = {
      {"a machine item", "nodeA", MV_VarScheddRunning, 1, 0},
      {"a second one, lower", "nodeA", MV_VarStartdRunning, 1, 0},
      {"set twice", "nodeA", MV_VarStartdRunning, 1, 0},
      {"another machine", "nodeC", MV_VarOpSys, 1, 0},
      {"cleared again", "nodeC", MV_VarOpSys, 0, 0},
      {"the origin has no bit", "nodeA", MV_MvMachineORIGIN, 1, -1},
      {"the end has no bit", "nodeA", MV_MvMachineMAX, 1, -1},
      {"the name has no bit", "nodeA", MV_VarConfigName, 1, -1},
      {"no such machine", "nosuch", MV_VarOpSys, 1, -1},
      {"the default machine is no machine", "default", MV_VarOpSys, 1, -1},
  };
  // The cases run in order on one configuration: clearing the mark of nodeC only means something
  // after the case that set it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.rc, config_->setChangeMark(c.machine, c.item, c.on));
  }
  // Marks are kept in ascending item order without duplicates, so the item set second, and then
  // set again, stands first and once.
  const std::vector<int> want = {MV_VarStartdRunning, MV_VarScheddRunning};
  EXPECT_EQ(want, config_->find(CFG_MACHINE, "nodeA")->changeMarks());
  EXPECT_TRUE(config_->find(CFG_MACHINE, "nodeC")->changeMarks().empty());
  // The old buffers are freed before the rebuild fills the vector again; TearDown frees the new
  // ones.
  freeConfigBuffers(&buffers_);
  string why;
  ASSERT_EQ(0, buildConfigBuffers(*config_, 115, &buffers_, &why)) << why.c_str();
  std::unique_ptr<ConfigData> back = readConfigBuffers(buffers_.data(), int(buffers_.size()), &why);
  ASSERT_NE(nullptr, back) << why.c_str();
  expectSameConfig(*config_, *back);
  EXPECT_TRUE(back->find(CFG_MACHINE, "nodeA")->isMarked(MV_VarScheddRunning));
  EXPECT_FALSE(back->find(CFG_MACHINE, "nodeB")->isMarked(MV_VarScheddRunning));
}

// Only the first name is compared, because names() stops at the first object it cannot decode.
// With no default user in kAdmin, alice leads the user buffer.
TEST_F(ConfigBuffersTest, DefaultStanzaComesFirstOnce) {
  // The first name of each buffer: the default object, then no other.
  struct Case {
    int index;
    const char* first;
  } cases[] = {{CLASSLIST_BUFFER_INDEX, "default"},
               {USERLIST_BUFFER_INDEX, "alice"},
               {MACHINE_GROUPLIST_BUFFER_INDEX, "default"},
               {CLUSTERLIST_BUFFER_INDEX, "default"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    std::vector<std::string> n = names(c.index);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(c.first, n[0]);
  }
}

TEST_F(ConfigBuffersTest, NoMulticlusterGivesTheEndElementAlone) {
  datum d = buffers_[MCLUSTERLIST_BUFFER_INDEX];
  MvStream s(d, XDR_DECODE);
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(s, e));
  ASSERT_NE(nullptr, e);
  int v = 0;
  EXPECT_EQ(MV_IntegerType, e->type());
  EXPECT_TRUE(e->to_int(v));
  EXPECT_EQ(-1, v);
  Element::discard(e);
}

TEST_F(ConfigBuffersTest, TruncatedOrEmptyBufferIsAnError) {
  for (int index = 0; index < SHM_CONFIG_BUFFER_COUNT; ++index) {
    datum whole = buffers_[index];
    // Cut at several places, the last byte included.
    for (int cut : {0, 4, whole.dsize / 2, whole.dsize - 4, whole.dsize - 1}) {
      // Small buffers make some cuts meaningless: at 4 bytes the cut at 4 removes nothing, and
      // below 4 bytes dsize - 4 is negative.
      if (cut < 0 || cut >= whole.dsize) continue;
      SCOPED_TRACE(std::to_string(index) + " cut at " + std::to_string(cut));
      // Copies the pointers and lengths only, so shortening an entry leaves the fixture's own
      // length intact.
      std::vector<datum> copy(buffers_);
      copy[index].dsize = cut;
      if (cut == 0) copy[index].dptr = nullptr;
      string why;
      EXPECT_EQ(nullptr, readConfigBuffers(copy.data(), int(copy.size()), &why));
      EXPECT_GT(why.length(), 0);
    }
  }
}

TEST_F(ConfigBuffersTest, AnyNonStringElementEndsABuffer) {
  // A buffer with no pair at all, ended by a 64-bit integer.
  datum end;
  {
    // The inner scope ends the stream and the stack element before the encoded bytes are used.
    MvStream s(end, XDR_ENCODE);
    Integer64Element e(7);
    Element* p = &e;
    ASSERT_TRUE(s.route(p));
    ASSERT_TRUE(xdrbuf_flush(s));
  }
  std::vector<datum> copy(buffers_);
  copy[USERLIST_BUFFER_INDEX] = end;
  string why;
  std::unique_ptr<ConfigData> back = readConfigBuffers(copy.data(), int(copy.size()), &why);
  ASSERT_NE(nullptr, back) << why.c_str();
  // No users at all is a valid result, and the other buffers are still read.
  EXPECT_TRUE(back->stanzas(CFG_USER).empty());
  EXPECT_NE(nullptr, back->find(CFG_CLASS, "short"));
  // This buffer was never in buffers_, so TearDown does not free it.
  free(end.dptr);
}

TEST_F(ConfigBuffersTest, ObjectOfTheWrongKindIsRefused) {
  // The class buffer where the user buffer belongs.
  std::vector<datum> copy(buffers_);
  copy[USERLIST_BUFFER_INDEX] = buffers_[CLASSLIST_BUFFER_INDEX];
  string why;
  EXPECT_EQ(nullptr, readConfigBuffers(copy.data(), int(copy.size()), &why));
  // The reason names the kind that was expected in this place, not the class object that was
  // found.
  EXPECT_NE(nullptr, strstr(why.c_str(), "MvUser"));
}

}  // namespace
