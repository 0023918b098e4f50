// Adapters: kind questions, texts, routing by kind, bounds on what a
// stream or a configuration may give.
#include "lib/config/mv_adapter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "lib/config/config_data.h"
#include "lib/config/config_reader.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "testing/decode_written.h"

namespace {

// The adapter kinds and the managers, for the decoder.
[[maybe_unused]] const bool kKindsRegistered = (MvAdapter::register_allocators(), true);

using testing_support::decodeWritten;
using testing_support::roundTrip;

// Gives an adapter the common values that the expected texts below rely on. The heartbeat goes
// through its setter, which also turns the connection state to GOOD; that is why these adapters
// print READY.
void fill(MvAdapter* a, const char* name) {
  a->setAdapterName(string(name));
  a->setNetworkType(string("net"));
  a->setInterfaceName(string(name) + "-if");
  a->setInterfaceAddress(string("10.0.0.1"));
  a->setAdapterHeartbeatStatusValue(HB_UP);
}

// Covers the lookup by word and the class hierarchy together. The empty word must give a plain
// adapter, and the rows with capitals show that case does not matter.
TEST(AdapterKindTest, EachKindAnswersForItselfAndItsBases) {
  const MV_Type kinds[] = {MV_AdapterType,           MV_SwitchAdapterType,         MV_StripedAdapterType,
                           MV_InfiniBandAdapterType, MV_InfiniBandAdapterPortType, MV_HFIAdapterType,
                           MV_AggregateAdapterType};
  const struct {
    const char* word;
    MV_Type sub_type;
    const char* kinds;  // one letter per entry of 'kinds': y is a kind of it
  } cases[] = {
      {"", MV_AdapterType, "y------"},
      {"ethernet", MV_AdapterType, "y------"},
      {"Switch", MV_SwitchAdapterType, "yy-----"},
      {"striped", MV_StripedAdapterType, "yyy----"},
      {"infiniband", MV_InfiniBandAdapterType, "yy-y---"},
      {"INFINIBAND_PORT", MV_InfiniBandAdapterPortType, "yy--y--"},
      {"hfi", MV_HFIAdapterType, "yy---y-"},
      {"aggregate", MV_AggregateAdapterType, "y-----y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    MvAdapter* a = MvAdapter::createForKind(string(c.word));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(c.sub_type, a->sub_type());
    // Position i of the letters belongs to entry i of the kinds array. For hfi, "yy---y-" says yes
    // to plain, switch and HFI and no to the other four. A new kind needs a longer array, longer
    // strings and a higher limit here.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(c.kinds[i] == 'y' ? 1 : 0, a->isKindOf(kinds[i])) << i;
    a->deallocate();
  }
  EXPECT_EQ(nullptr, MvAdapter::createForKind(string("token_ring")));
}

// Pins the exact text of several kinds, including the order of the fields and the commas around
// empty ones, so a change to the format has to be made here too.
TEST(AdapterKindTest, FormatGivesNameKindAddressStateAndKindItems) {
  MvAdapter plain;
  fill(&plain, "eth0");
  MvSwitchAdapter sw;
  fill(&sw, "sn0");
  sw.setNetworkId(7);
  sw.setWindowCount(16);
  sw.setAdapterMemory(1048576);
  MvInfiniBandAdapterPort port;
  fill(&port, "ib0");
  port.setNetworkId(9);
  port.setPortNumber(2);
  MvHfiAdapter hfi;
  fill(&hfi, "hf0");
  hfi.setCollectiveGroups(3);
  MvAggregateAdapter bond;
  fill(&bond, "bond0");
  // The members are made with new because the aggregate takes a reference on them and releases it
  // in its destructor; objects on the stack would not suit that.
  MvAdapter* m1 = new MvAdapter();
  fill(m1, "eth1");
  MvAdapter* m2 = new MvAdapter();
  fill(m2, "eth2");
  ASSERT_EQ(0, bond.addManagedAdapter(m1));
  ASSERT_EQ(0, bond.addManagedAdapter(m2));
  // Set up without fill(), so it has no IPv4 address and no heartbeat. It shows the fallback to
  // the IPv6 address, the empty network and interface fields, and NOT READY as the starting state.
  MvAdapter v6;
  v6.setAdapterName(string("eth3"));
  v6.setInterfaceAddress(string("fd00::3"));

  const struct {
    MvAdapter* a;
    int level;
    const char* text;
  } cases[] = {
      {&plain, 0, "eth0"},
      {&plain, 1, "eth0(Ethernet,net,eth0-if,10.0.0.1,READY)"},
      {&sw, 1, "sn0(Switch,net,sn0-if,10.0.0.1,READY,network 7,windows 16,memory 1048576)"},
      {&port, 1, "ib0(InfiniBandPort,net,ib0-if,10.0.0.1,READY,network 9,windows 0,memory 0,port 2)"},
      {&hfi, 1, "hf0(HFI,net,hf0-if,10.0.0.1,READY,network 0,windows 0,memory 0,collective groups 3)"},
      {&bond, 1, "bond0(Aggregate,net,bond0-if,10.0.0.1,READY,members eth1 eth2)"},
      {&v6, 1, "eth3(Ethernet,,,fd00::3,NOT READY)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text starts non-empty to show that format() appends instead of overwriting; comparing
    // addresses on the next line shows that it returns the caller's own string.
    string text("prefix:");
    EXPECT_EQ(&text, &c.a->format(text, c.level));
    EXPECT_EQ(string("prefix:") + c.text, text);
  }
}

// Sends one adapter of each kind through a stream and back, and checks that the same kind returns
// with its values.
TEST(AdapterKindTest, EachKindRoutesAsItself) {
  MvSwitchAdapter sw;
  fill(&sw, "sn0");
  // The id and the memory size are both above 32 bits, so a transfer that narrowed either of them
  // would change the value.
  sw.setNetworkId(0x100000007ULL);
  sw.setWindowCount(4);
  sw.setAdapterMemory(5000000000LL);
  sw.addConnectionState(1);
  sw.addConnectionState(0);
  MvStripedAdapter striped;
  fill(&striped, "ml0");
  MvInfiniBandAdapter ib;
  fill(&ib, "mlx0");
  MvInfiniBandAdapterPort port;
  fill(&port, "ib1");
  port.setPortNumber(1);
  MvHfiAdapter hfi;
  fill(&hfi, "hf1");
  hfi.setCollectiveGroups(12);
  MvAggregateAdapter bond;
  fill(&bond, "bond0");
  MvHfiAdapter* member = new MvHfiAdapter();
  fill(member, "hf2");
  member->setCollectiveGroups(5);
  ASSERT_EQ(0, bond.addManagedAdapter(member));
  MvAdapter plain;
  fill(&plain, "eth0");

  MvAdapter* cases[] = {&plain, &sw, &striped, &ib, &port, &hfi, &bond};
  for (MvAdapter* a : cases) {
    SCOPED_TRACE(a->type_name());
    Element* back = roundTrip(a);
    ASSERT_NE(nullptr, back);
    MvAdapter* got = dynamic_cast<MvAdapter*>(back);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(a->sub_type(), got->sub_type());
    string want, have;
    // The formatted text compares most values in one go: names, IPv4 address, connection state and
    // the items of the kind. What the text leaves out is checked separately below.
    EXPECT_EQ(a->format(want, 1), got->format(have, 1));
    MvSwitchAdapter* s = dynamic_cast<MvSwitchAdapter*>(got);
    // Link states do not appear in the text, so their count, values and order are compared here
    // for the one adapter that was given some.
    if (s != nullptr && a == &sw) {
      EXPECT_EQ(0x100000007ULL, s->getNetworkId());
      ASSERT_EQ(2, s->connectionStateCount());
      EXPECT_EQ(1, s->connectionState(0));
      EXPECT_EQ(0, s->connectionState(1));
    }
    // The text of an aggregate lists its members by adapter name alone. The member's kind and its
    // group count are therefore checked on the decoded member itself.
    if (a == &bond) {
      MvAggregateAdapter* agg = dynamic_cast<MvAggregateAdapter*>(got);
      ASSERT_NE(nullptr, agg);
      int cursor = 0;
      MvAdapter* m = agg->getFirstManagedAdapter(cursor);
      ASSERT_NE(nullptr, m);
      EXPECT_EQ(MV_HFIAdapterType, m->sub_type());
      EXPECT_EQ(5, static_cast<MvHfiAdapter*>(m)->collectiveGroups());
      // A null from the next step shows that the one member was not decoded twice.
      EXPECT_EQ(nullptr, agg->getNextManagedAdapter(cursor));
    }
    Element::discard(back);
  }
}

// Checks that counts from a stream are held to the limits on both sides: at the bound is accepted,
// one more and negative are refused.
TEST(AdapterKindTest, StreamCountsAndMembersAreBounded) {
  const struct {
    const char* name;
    MV_Type kind;
    int item;
    int count;
    bool ok;
  } cases[] = {
      {"links at the bound", MV_SwitchAdapterType, MV_VarSwitchAdapterLinkStates, kMaxAdapterLinks, true},
      {"links past the bound", MV_SwitchAdapterType, MV_VarSwitchAdapterLinkStates, kMaxAdapterLinks + 1,
       false},
      {"negative links", MV_SwitchAdapterType, MV_VarSwitchAdapterLinkStates, -1, false},
      {"members past the bound", MV_AggregateAdapterType, MV_VarAggregateAdapterMembers,
       kMaxManagedAdapters + 1, false},
      {"negative members", MV_AggregateAdapterType, MV_VarAggregateAdapterMembers, -5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is written by hand as kind, item, count, values and a closing 0. The adapters'
    // own encode() could not produce these cases, since adding links or members stops at the
    // limit.
    Element* e = decodeWritten([&](MvStream& w) {
      int kind = c.kind, item = c.item, count = c.count, end = 0;
      if (!w.route(kind) || !w.route(item) || !w.route(count)) return 0;
      // A negative count writes no values. The member rows also get plain integers here, which is
      // enough because the count is refused before a member is read.
      for (int i = 0; i < c.count; ++i) {
        int state = 1;
        if (!w.route(state)) return 0;
      }
      return w.route(end);
    });
    EXPECT_EQ(c.ok, e != nullptr);
    if (e != nullptr) Element::discard(e);
  }
}

// Tests the ban on nesting at both entrances: the direct call and the decoder.
TEST(AdapterKindTest, AnAggregateNeverHoldsAnAggregate) {
  MvAggregateAdapter outer;
  MvAggregateAdapter* inner = new MvAggregateAdapter();
  EXPECT_EQ(-1, outer.addManagedAdapter(inner));
  EXPECT_EQ(-1, outer.addManagedAdapter(&outer));
  EXPECT_EQ(-1, outer.addManagedAdapter(nullptr));
  EXPECT_EQ(0, outer.managedAdapterCount());
  // The refused aggregate took no reference, so inner still belongs to the test and has to be
  // deleted here.
  delete inner;

  // Nor does one decoded from a stream.
  Element* e = decodeWritten([](MvStream& w) {
    // The member list is spelled out item by item, because addManagedAdapter() would refuse to
    // build such an aggregate for encoding.
    int kind = MV_AggregateAdapterType, item = MV_VarAggregateAdapterMembers, count = 1, end = 0;
    MvAggregateAdapter nested;
    Element* member = &nested;
    return w.route(kind) && w.route(item) && w.route(count) && w.route(member) && w.route(end);
  });
  // One refused member makes the whole decode fail; no aggregate with an empty list comes back.
  EXPECT_EQ(nullptr, e);
}

TEST(AdapterKindTest, StanzasGiveTheKindAndItsValues) {
  // The stanzas cover the accepted kinds tested below, a stanza without adapter_kind (eth0), an
  // unknown kind (odd), and an aggregate whose member is an aggregate (loop).
  const char* kConfig =
      "nodeA.sn0: type = adapter\n"
      "   adapter_name = sn0\n"
      "   adapter_kind = switch\n"
      "   network_id = 42\n"
      "   adapter_windows = 8\n"
      "   adapter_memory = 2048\n"
      "nodeA.hf0: type = adapter\n"
      "   adapter_name = hf0\n"
      "   adapter_kind = hfi\n"
      "   collective_groups = 6\n"
      "nodeA.ib0: type = adapter\n"
      "   adapter_name = ib0\n"
      "   adapter_kind = infiniband_port\n"
      "   port_number = 1\n"
      "nodeA.bond0: type = adapter\n"
      "   adapter_name = bond0\n"
      "   adapter_kind = aggregate\n"
      "   member_adapters = nodeA.sn0 nodeA.ib0\n"
      "nodeA.loop: type = adapter\n"
      "   adapter_name = loop\n"
      "   adapter_kind = aggregate\n"
      "   member_adapters = nodeA.bond0\n"
      "nodeA.odd: type = adapter\n"
      "   adapter_name = odd\n"
      "   adapter_kind = token_ring\n"
      "nodeA.eth0: type = adapter\n"
      "   adapter_name = eth0\n";
  ConfigReader reader;
  std::unique_ptr<ConfigData> cfg = reader.readText("test.cfg", string(kConfig));
  ASSERT_NE(nullptr, cfg);
  // The expected texts show NOT READY because a stanza sets no heartbeat, and 0 for the switch
  // values that a stanza leaves out, as in hf0 and ib0.
  const struct {
    const char* stanza;
    const char* text;  // null: refused
  } cases[] = {
      {"nodeA.sn0", "sn0(Switch,,,,NOT READY,network 42,windows 8,memory 2048)"},
      {"nodeA.hf0", "hf0(HFI,,,,NOT READY,network 0,windows 0,memory 0,collective groups 6)"},
      {"nodeA.ib0", "ib0(InfiniBandPort,,,,NOT READY,network 0,windows 0,memory 0,port 1)"},
      {"nodeA.bond0", "bond0(Aggregate,,,,NOT READY,members sn0 ib0)"},
      {"nodeA.eth0", "eth0(Ethernet,,,,NOT READY)"},
      {"nodeA.loop", nullptr},    // its member is an aggregate
      {"nodeA.odd", nullptr},     // unknown kind
      {"nodeA.absent", nullptr},  // no such stanza
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stanza);
    // The node number 3 is passed in by the caller and is not part of the stanza, so it is checked
    // on its own below.
    MvAdapter* a = MvAdapter::fromStanza(*cfg, string(c.stanza), 3);
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, a);
      continue;
    }
    ASSERT_NE(nullptr, a);
    string text;
    EXPECT_EQ(string(c.text), a->format(text, 1));
    EXPECT_EQ(3, a->nodeNumber());
    a->deallocate();
  }
}

}  // namespace
