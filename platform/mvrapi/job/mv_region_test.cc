/*
 * Checks regions, clusters and adapters through their public calls, using objects built inside
 * each test. The region tests cover the locked accessors, the change bits and the rule for the
 * oldest version. The cluster and nested adapter tests write to a datum buffer with an encoding
 * stream and read it back with a decoding one, so a flush has to come before the read and the
 * buffer is freed by the test. The remaining adapter tests compare tables of codes with the
 * expected answers, or set a value and read back what follows from it.
 */
#include "lib/config/mv_region.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/job/adapter_req.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

TEST(RegionTest, LockedAccessors) {
  MvRegion r;
  r.name = "east";
  Vector<string> mgrs;
  mgrs.insert(string("m1"));
  mgrs.insert(string("m2"));
  r.set_region_mgr_list(mgrs);
  r.set_adapterHeartbeat(30, 4, 9700);
  string out;
  r.get_name(out);
  EXPECT_EQ(string("east"), out);
  Vector<string> got;
  r.get_region_mgr_list(got);
  ASSERT_EQ(2, got.size());
  EXPECT_EQ(string("m1"), got[0]);
  EXPECT_EQ(30, r.get_adapterHeartbeatInterval());
  EXPECT_EQ(4, r.get_adapterHeartbeatRetries());
  // out still holds "east" here, so the empty result also shows that the getter replaces the old
  // content.
  r.get_activeRegMgr(out);
  EXPECT_EQ(string(), out);
}

TEST(RegionTest, SettingTheSameActiveManagerStillMarks) {
  MvRegion r;
  r.set_activeRegMgr(string("m1"));
  // Clears the bit left by the first set; without this the check below would pass even if the
  // second set marked nothing.
  r.resetAllChangeBits();
  r.set_activeRegMgr(string("m1"));
  EXPECT_EQ(1, r.isChanged(MV_VarRegionActiveRegionMgr));
  string out;
  r.get_activeRegMgr(out);
  EXPECT_EQ(string("m1"), out);
}

TEST(RegionTest, OldestManagerVersionKeepsTheSmallest) {
  MvRegion r;
  // The overload without an argument reads the value and the one with an argument offers a
  // version. 234 replaces the initial -1, 240 is larger and ignored, and 229 is smaller and kept.
  EXPECT_EQ(-1, r.oldestRegMgrVersion());
  r.oldestRegMgrVersion(234);
  r.oldestRegMgrVersion(240);
  r.oldestRegMgrVersion(229);
  EXPECT_EQ(229, r.oldestRegMgrVersion());
}

TEST(ClusterTest, RegionsAndPrimaries) {
  MvCluster c;
  // The primary is the first entry of its list, or an empty string while the list is empty.
  EXPECT_EQ(string(), c.get_primary_cm());
  c.cm_list.insert(string("cm1"));
  c.cm_list.insert(string("cm2"));
  c.resd_list.insert(string("rm1"));
  EXPECT_EQ(string("cm1"), c.get_primary_cm());
  EXPECT_EQ(string("rm1"), c.get_primary_resd());
  MvRegion* r = new MvRegion();
  r->name = "east";
  c.addRegion(r);
  EXPECT_EQ(r, c.getRegion(string("east")));
  EXPECT_EQ(nullptr, c.getRegion(string("west")));
  EXPECT_EQ(nullptr, getRegion(string("east")));  // not the process's cluster
  c.savelogs = "/var/save";
  // The directory is already set but reads as empty until saving is enabled, so callers can take
  // an empty string as "do not save".
  EXPECT_EQ(string(), c.get_savelogs());
  c.enableSavelogs(1);
  EXPECT_EQ(string("/var/save"), c.get_savelogs());
}

// Sends two rows through an encode and decode round trip, then repeats it with a cluster that has
// none, to show that the reader accepts a stream without coefficients.
TEST(ClusterTest, EnergyCoefficientsTravelWithTheCluster) {
  MvCluster c;
  Vector<datum> coeffs;
  double v[2][7] = {{2400000, 1, 2, 3, 4, 5, 6.125}, {1200000, 0.5, 0, 0, 0, 0, 0}};
  // The reference keeps row an array of seven doubles, so sizeof row is 56 bytes where double
  // takes 8. Taken by value it would decay to a pointer, and dsize would be the size of that
  // pointer.
  for (auto& row : v) {
    datum d;
    d.dptr = row;
    d.dsize = sizeof row;
    coeffs.insert(d);
  }
  c.set_energy_coeffs(coeffs);  // copies
  datum buf;
  {
    // Each stream lives in its own block, so it is gone before the buffer it works on is used
    // again or freed.
    MvStream w(buf, XDR_ENCODE);
    w.encode();
    ASSERT_TRUE(c.route(w));
    ASSERT_EQ(1, xdrbuf_flush(w));
  }
  MvCluster copy;
  {
    MvStream r(buf, XDR_DECODE);
    r.decode();
    ASSERT_TRUE(copy.route(r));
  }
  // Freed before the values are checked, so the checks read memory that the decoded cluster holds
  // for itself.
  free(buf.dptr);
  ASSERT_EQ(2, copy.get_energy_coeffs().size());
  const double* got = static_cast<const double*>(copy.get_energy_coeffs()[0].dptr);
  EXPECT_EQ(2400000.0, got[0]);
  EXPECT_EQ(6.125, got[6]);
  EXPECT_EQ(0.5, static_cast<const double*>(copy.get_energy_coeffs()[1].dptr)[1]);
  MvCluster none;  // no coefficients: nothing of them is written
  datum empty;
  {
    MvStream w(empty, XDR_ENCODE);
    w.encode();
    ASSERT_TRUE(none.route(w));
    ASSERT_EQ(1, xdrbuf_flush(w));
  }
  MvCluster back;
  {
    MvStream r(empty, XDR_DECODE);
    r.decode();
    ASSERT_TRUE(back.route(r));
  }
  free(empty.dptr);
  EXPECT_EQ(0, back.get_energy_coeffs().size());
}

// Covers the codes 0 to 22 and -1. Rows are grouped by text, since several codes share one: 3 and
// 4 both give "ErrWQDM", and 16, 22 and -1 all give "NOT READY".
TEST(AdapterTest, StateTexts) {
  const struct {
    int state;
    const char* text;
  } cases[] = {{0, "READY"},          {1, "ErrNotConnected"}, {2, "ErrNotInitialized"}, {3, "ErrWQDM"},
               {4, "ErrWQDM"},        {5, "ErrAdapter"},      {12, "ErrAdapter"},       {6, "ErrInternal"},
               {9, "ErrInternal"},    {10, "ErrInternal"},    {13, "ErrInternal"},      {7, "ErrPerm"},
               {8, "ErrZKLD"},        {11, "ErrDown"},        {20, "ErrDown"},          {14, "ErrType"},
               {15, "ErrWQDMVersion"}, {16, "NOT READY"},     {17, "ErrTXR"},           {18, "ErrTXR"},
               {19, "ErrTXRVersion"}, {21, "ErrNotConfigured"}, {22, "NOT READY"},      {-1, "NOT READY"}};
  for (const auto& c : cases) {
    // Adds the state to a failure message, as all rows are checked by the same line.
    SCOPED_TRACE(c.state);
    EXPECT_STREQ(c.text, adapter_status_text(c.state));
  }
  EXPECT_STREQ("HB_REGION_DOWN", heartbeat_status_text(HB_REGION_DOWN));
  EXPECT_STREQ("HB_UNKNOWN", heartbeat_status_text(9));
}

// Asks the same adapter both questions for each kind of when. The answers differ for SOMETIME,
// which looks at exclusive use but reports nothing in service; IDEAL and PREEMPT give 0 for both.
TEST(AdapterTest, ServiceQuestionsByWhen) {
  MvAdapter a;
  a.setExclusiveFuture(1);
  a.exclusiveUse().setAmount(0, 1);
  a.inServiceAmount().setAmount(0, 2);
  const struct {
    _can_service_when when;
    int exclusive;
    int in_service;
  } cases[] = {{NOW, 1, 1}, {IDEAL, 0, 0}, {FUTURE, 1, 1}, {SOMETIME, 1, 0}, {PREEMPT, 0, 0}, {RESUME, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.when));
    EXPECT_EQ(c.exclusive, a.isExclusive(c.when));
    EXPECT_EQ(c.in_service, a.inService(c.when));
  }
  // A range of virtual spaces: any use in it counts.
  MvAdapter b;
  // The use sits in space 2, which is not counted until the range is widened to 0 through 3.
  b.exclusiveUse().setAmount(2, 1);
  EXPECT_EQ(0, b.isExclusive(NOW));
  b.exclusiveUse().setRange(0, 3);
  EXPECT_EQ(1, b.isExclusive(NOW));
  EXPECT_EQ(0, b.isExclusive(IDEAL));
}

TEST(AdapterTest, AddressesAndRequirements) {
  MvAdapter a;
  a.setAdapterName("eth0");
  a.setNetworkType("ethernet");
  a.setInterfaceName("node1-eth0");
  a.setInterfaceAddress("10.1.2.3");
  a.setInterfaceNetmask("255.255.0.0");
  // An IPv6 text does not overwrite the IPv4 address set before it. Both are kept, and the family
  // passed to the getter chooses between them.
  a.setInterfaceAddress("fd00::3");
  a.setInterfaceNetmask("ffff:ffff::");
  AdapterReq req;
  req.name(string("ethernet"));
  EXPECT_EQ(string("10.1.2.3"), a.interfaceAddress(AfInet));
  EXPECT_EQ(string("fd00::3"), a.interfaceAddress(req, AfInet6));
  EXPECT_EQ(string("255.255.0.0"), a.interfaceNetmask(AfInet));
  EXPECT_EQ(string("ffff:ffff::"), a.interfaceNetmask(req, AfInet6));
  EXPECT_EQ(string(), a.interfaceAddress(AfUnix));
  string out;
  a.formatIPAddress(out, AfInet);
  EXPECT_EQ(string("10.1.2.3"), out);
  EXPECT_EQ(1, a.ownsIPName(string("node1-eth0")));
  // A requirement matches by network type ("ethernet") or by adapter name ("eth0"); "ib0" is
  // neither, so it is refused.
  EXPECT_EQ(1, a.forRequirement(req));
  AdapterReq by_name;
  by_name.name(string("eth0"));
  AdapterReq other;
  other.name(string("ib0"));
  EXPECT_EQ(1, a.forRequirement(by_name));
  EXPECT_EQ(0, a.forRequirement(other));
  EXPECT_EQ(&a, a.proxy());
  EXPECT_EQ(1, a.instances(req));
  EXPECT_EQ(1, a.isUsageOf(&a));
  MvAdapter* copy = a.duplicate();
  EXPECT_EQ(string("fd00::3"), copy->interfaceAddressIpv6());
  copy->deallocate();
}

// An adapter inside an adapter (an item of a kind the class does not keep)
// is dropped without freeing it twice.
TEST(AdapterTest, NestedAdapterItemIsDroppedOnce) {
  // Has to come before route_decode, which must create an adapter from nothing but the kind number
  // in the stream.
  MvMachine::register_allocators();
  datum in;
  {
    MvStream w(in, XDR_ENCODE);
    // Builds the record by hand: the kind, an item number, the nested adapter as that item's
    // value, and 0 to end the items.
    int kind = MV_AdapterType, item = 65536, end = 0;
    MvAdapter inner;
    Element* e = &inner;
    ASSERT_TRUE(w.route(kind) && w.route(item) && w.route(e) && w.route(end));
    ASSERT_EQ(1, xdrbuf_flush(w));
  }
  MvStream s(in, XDR_DECODE);
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(s, e));
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(MV_AdapterType, e->sub_type());
  Element::discard(e);
  free(in.dptr);
}

// Only the heartbeat is set; the connection state and readiness follow from it. HB_UP gives a good
// connection and a ready adapter, HB_DOWN takes both back, and a new adapter is not ready before
// its first heartbeat.
TEST(AdapterTest, HeartbeatDrivesTheConnectionState) {
  MvAdapter a;
  EXPECT_EQ(0, a.isReady());
  a.setAdapterHeartbeatStatusValue(HB_UP);
  EXPECT_EQ(HB_UP, a.adapterHeartbeatStatusValue());
  EXPECT_EQ(ADAPTER_STATUS_GOOD, a.adapterConnectionStateValue());
  EXPECT_EQ(1, a.isReady());
  a.setAdapterHeartbeatStatusValue(HB_DOWN);
  EXPECT_EQ(ADAPTER_STATUS_NOT_CONNECTED, a.adapterConnectionStateValue());
  EXPECT_EQ(0, a.isReady(nullptr));
}

}  // namespace
