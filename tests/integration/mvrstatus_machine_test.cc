// mvrstatus as a process against the real resource manager: two simulated
// hosts report their schedd and startd, and the command's listings are
// compared whole.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lib/config/mv_adapter.h"
#include "lib/config/mv_cpu_manager.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_mcm.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/run_program.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

// A listing as it must look, from the command's folder of golden texts.
std::string goldenText(const std::string& name) {
  std::ifstream in(std::string(MVRSTATUS_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

const int kWait = 30000;

// A switch adapter of 'kind' on network 'id' with one link in 'state'.
MvAdapter* switchAdapter(const char* kind, const char* name, uint64_t id, int state) {
  MvSwitchAdapter* a = static_cast<MvSwitchAdapter*>(MvAdapter::createForKind(::string(kind)));
  a->setAdapterName(::string(name));
  a->setNetworkType(::string("fabric"));
  a->setNetworkId(id);
  a->setWindowCount(16);
  a->addConnectionState(state);
  return a;
}

// 20 as a startd sends it: the group instance, then the machine (startd
// state "Idle", x86_64 and Linux, the schedd of the machine running, then
// what 'fill' adds), from the host's own address. The report carries the
// schedd state too, and the resource manager takes it.
bool startdInfoWith(const std::string& from, const std::string& name, int port,
                    const std::function<void(MvMachine&)>& fill) {
  MvMachineGroupInstance* instance = new MvMachineGroupInstance();
  instance->get_ref("startdInfoWith");
  MvMachine m(::string(name.c_str()));
  m.set_startd_state(::string("Idle"));
  m.set_architecture(::string("x86_64"));
  m.set_opsys(::string("Linux"));
  m.set_schedd_state(scheddRunning);
  fill(m);
  datum buf = {};
  bool ok;
  {
    MvStream mem(buf, XDR_ENCODE);
    Element* first = instance;
    ok = mem.route(first) && mem.route(m) && xdrbuf_flush(mem) != 0;
  }
  instance->rel_ref("startdInfoWith");
  int fd = ok ? connectFrom(from, "127.0.0.1", port) : -1;
  if (fd >= 0) {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    ok = fwork::writeHeader(s, makeRouteFlag(MV_XactStartd, MV_XactResd, 20)) && s.route(buf) &&
         s.endofrecord(TRUE) && fwork::writeHeader(s, makeRouteFlag(MV_XactStartd, MV_XactResd, 0)) &&
         s.endofrecord(TRUE);
    close(fd);
  } else {
    ok = false;
  }
  free(buf.dptr);
  return ok;
}

using Result = ProgramResult;

class MvrstatusTest : public ::testing::Test {
 protected:
  MvrstatusTest() : rm(MORV_RESMGR_BINARY), master("127.0.0.1") {}
  void SetUp() override { ASSERT_TRUE(master.ok()); }
  void TearDown() override {
    if (rm.running()) {
      rm.signal(SIGTERM);
      rm.waitExit(kWait);
    }
  }
  void startDaemon() {
    int before = rm.logCount("Serving on port");
    ASSERT_TRUE(rm.start());
    ASSERT_TRUE(rm.waitLog("Serving on port", before + 1, kWait)) << rm.log();
  }
  Reporter host(const char* name, const char* address) const {
    Reporter r;
    r.from = address;
    r.name = name;
    r.port = rm.port();
    return r;
  }
  // Runs mvrstatus on the daemon's configuration with MORV_STATUS_LEVEL set
  // to 'level' (unset when none); standard output and error together. A
  // child that outlives the bound is killed.
  Result run(const std::vector<std::string>& args, std::optional<std::string> level = std::nullopt) {
    return runProgram(MVRSTATUS_BINARY, args,
                      {{"MORV_MASTER_CONFIG", rm.dir() + "/Morv.cfg"}, {"MORV_STATUS_LEVEL", level}}, kWait);
  }

  // Runs the command until its output holds 'text', for at most kWait ms.
  bool listingShows(const std::vector<std::string>& args, const std::string& level, const std::string& text) {
    return waitFor([&] { return run(args, level).output.find(text) != std::string::npos; }, kWait);
  }

  // node1's schedd reports, then (once that is applied, since each report
  // carries the other daemon's fields too) its startd with what 'fill'
  // adds; returns when the listing shows both.
  void reportNode1(const std::function<void(MvMachine&)>& fill) {
    ASSERT_TRUE(host("node1", "127.0.0.2").scheddInfo(0));
    ASSERT_TRUE(rm.waitLog("Schedd on machine node1 is up", 1, kWait)) << rm.log();
    ASSERT_TRUE(startdInfoWith("127.0.0.2", "node1", rm.port(), fill));
    ASSERT_TRUE(listingShows({"-h", "node1"}, "machine", " Avail     0   0 Idle ")) << rm.log();
  }

  ResmgrHarness rm;
  StandInPeer master;
  const std::vector<ResmgrHarness::Host> two = {{"node1", "127.0.0.2", ""}, {"node2", "127.0.0.3", ""}};
};

// The machine level, every view of it, compared whole: node1 reported its
// schedd and startd, node2 never did. The resource manager answers the
// machines of the configured machine groups that have reported.
TEST_F(MvrstatusTest, MachineViewsListWhatReported) {
  rm.configure(two, "", "grp1: type = machine_group\n   machine_list = node1 node2\n");
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(reportNode1([](MvMachine& m) {
    m.set_architecture(::string());
    m.set_opsys(::string());
    m.set_startd_running(1);
  }));

  // The golden texts: the resource manager's own machine (of no group)
  // counts as heard from; its schedd and startd never reported. The long
  // listing's time stamp is the machine's last update, read as "<time>".
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> level;
    std::string output;
  } cases[] = {
      {"standard with summary", {"-L", "machine"}, std::nullopt, goldenText("machine_standard.txt")},
      {"standard from the level variable", {}, std::string("machine"), goldenText("machine_standard.txt")},
      {"named host: no summary",
       {"-h", "node1"},
       std::string("machine"),
       goldenText("machine_named_host.txt")},
      {"named absent host",
       {"-h", "node2"},
       std::string("machine"),
       "mvrstatus: There is currently no machine status to report.\n"},
      {"long", {"-l", "-h", "node1"}, std::string("machine"), goldenText("machine_long.txt")},
      {"user format",
       {"-f", "%n", "%sta", "%a", "%o"},
       std::string("machine"),
       goldenText("machine_user_format.txt")},
      {"raw format", {"-r", "%n", "%sta"}, std::string("machine"), "node1!1\nrm1!0\n"},
      // No machine of the topology group: no heading either.
      {"topology group without a machine", {"-T", "supernode_007"}, std::string("machine"), ""},
      {"resources",
       {"-R"},
       std::string("machine"),
       "mvrstatus: No machine in the list of specified machine(s) is configured to use consumable "
       "resources.\n"},
      {"modules",
       {"-M"},
       std::string("machine"),
       "mvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n"},
      {"adapters",
       {"-a"},
       std::string("machine"),
       "===============================================================================\n"
       "node1\n"
       "No adapters are available.\n"
       "\n"
       "===============================================================================\n"
       "rm1\n"
       "No adapters are available.\n"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.args, c.level);
    EXPECT_EQ(0, r.status) << r.output;
    // The time stamp is the machine's last update: now.
    std::string out = r.output;
    const std::string stamp = "TimeStamp           = ";
    size_t at = out.find(stamp);
    if (at != std::string::npos) {
      size_t eol = out.find('\n', at);
      out.replace(at + stamp.size(), eol - at - stamp.size(), "<time>");
    }
    EXPECT_EQ(c.output, out);
  }
}

// Adapters of every kind travel from the startd through the resource
// manager to the command: the adapter listing shows each block once with
// the members of the aggregate, and the long listing their texts and the
// connectivity of the aggregate's switch members by network.
TEST_F(MvrstatusTest, AdapterKindsReachTheListings) {
  rm.configure(two, "", "grp1: type = machine_group\n   machine_list = node1 node2\n");
  startDaemon();
  MvAdapter* eth = MvAdapter::createForKind(::string("ethernet"));
  eth->setAdapterName(::string("eth0"));
  eth->setNetworkType(::string("ethernet"));
  eth->setInterfaceAddress(::string("127.0.0.2"));
  MvAggregateAdapter* bond = static_cast<MvAggregateAdapter*>(MvAdapter::createForKind(::string("aggregate")));
  bond->setAdapterName(::string("bond0"));
  bond->addManagedAdapter(switchAdapter("switch", "sn0", 7, 0));
  bond->addManagedAdapter(switchAdapter("infiniband_port", "ib0", 9, 0));
  bond->addManagedAdapter(switchAdapter("hfi", "hf0", 7, 1));
  MvAdapter* lone = switchAdapter("switch", "sn9", 11, 1);  // not a member: left out of the connectivity
  ASSERT_NO_FATAL_FAILURE(reportNode1([&](MvMachine& m) {
    for (MvAdapter* a : {eth, static_cast<MvAdapter*>(bond), lone}) m.addAdapter(a);
  }));

  Result a = run({"-a", "-h", "node1"}, std::string("machine"));
  EXPECT_EQ(0, a.status);
  EXPECT_EQ("===============================================================================\n"
            "node1\n"
            "eth0(Ethernet,ethernet,,127.0.0.2,NOT READY)\n"
            "bond0(Aggregate,,,,NOT READY,members sn0 ib0 hf0)\n"
            "sn0(Switch,fabric,,,NOT READY,network 7,windows 16,memory 0)\n"
            "ib0(InfiniBandPort,fabric,,,NOT READY,network 9,windows 16,memory 0,port 0)\n"
            "hf0(HFI,fabric,,,NOT READY,network 7,windows 16,memory 0,collective groups 0)\n"
            "sn9(Switch,fabric,,,NOT READY,network 11,windows 16,memory 0)\n"
            "\n",
            a.output);

  Result l = run({"-l", "-h", "node1"}, std::string("machine"));
  EXPECT_EQ(0, l.status);
  const std::string gap = "\n" + std::string(22, ' ');
  EXPECT_NE(std::string::npos, l.output.find("\nFabricConnectivity  = 7:1,9:0\n")) << l.output;
  EXPECT_NE(std::string::npos,
            l.output.find("\nAdapter             = eth0(Ethernet,ethernet,,127.0.0.2,NOT READY)" + gap +
                          "bond0(Aggregate,,,,NOT READY,members sn0 ib0 hf0)" + gap +
                          "sn9(Switch,fabric,,,NOT READY,network 11,windows 16,memory 0)\n"))
      << l.output;
}

// A startd on a machine whose resource sets follow its multi-chip
// modules: the resource and module listings show its processor set and its
// modules.
TEST_F(MvrstatusTest, ProcessorSetAndModulesReachTheListings) {
  const std::vector<ResmgrHarness::Host> hosts = {
      {"node1", "127.0.0.2", "   resources = ConsumableCpus(4) ConsumableMemory(512) RDMA(2)\n"},
      {"node2", "127.0.0.3", ""}};
  rm.configure(hosts, "", "grp1: type = machine_group\n   machine_list = node1 node2\n");
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(reportNode1([](MvMachine& m) {
    m.set_rset_support_type(RSET_MCM_AFFINITY);
    m.set_cpus(4);
    CpuManager* cpus = new CpuManager();
    cpus->setCpuCount(4);
    cpus->setCpuUsed(1, 1);
    m.setCpuManager(cpus);
    McmManager* mcms = new McmManager();
    for (int id = 0; id < 2; ++id) {
      MvMcm* mcm = new MvMcm(id);
      mcm->addCpu(2 * id);
      mcm->addCpu(2 * id + 1);
      mcms->addMCM(mcm);
    }
    m.setMcmManager(mcms);
  }));
  Result r = run({"-R"}, std::string("machine"));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Machine                        Consumable Resource(Total)                       \n"
            "------------------------------ -------------------------------------------------\n"
            "rm1#                                                                            \n"
            "node1                          ConsumableCpus<0,2-3> ConsumableMemory(512mb,512mb) RDMA(2,2)\n"
            "\n"
            "Morv_startd daemons of machines with \"#\" appended to their names are down.\n",
            r.output);
  Result mcm = run({"-M"}, std::string("machine"));
  EXPECT_EQ(0, mcm.status);
  EXPECT_EQ("Machine               MCM details \n"
            "--------------------- -------------------------------------------------\n"
            "rm1#\n"
            "\n"
            "node1\n"
            "             MCM0: Cpus <0-1>, Available <0-1>\n"
            "             MCM1: Cpus <2-3>, Available <2-3>\n",
            mcm.output);
  Result l = run({"-l", "-h", "node1"}, std::string("machine"));
  EXPECT_EQ(0, l.status);
  EXPECT_NE(std::string::npos,
            l.output.find("\nConsumableResources = ConsumableCpus<0,2-3> of <0-3> ConsumableMemory(512mb,512mb) "
                          "RDMA(2,2)\n"))
      << l.output;
  EXPECT_NE(std::string::npos, l.output.find("\nRSetSupportType     = RSET_MCM_AFFINITY\n"
                                             "Mcms                = MCM0: Cpus <0-1>, Available <0-1>\n"
                                             "                      MCM1: Cpus <2-3>, Available <2-3>\n"
                                             "Speed "))
      << l.output;
}

// The machine-group level, compared whole: the counts are those of the
// members that reported (node1's schedd and startd; node2 never reported),
// as the resource manager counted them.
TEST_F(MvrstatusTest, MachineGroupViewCountsTheMembersThatReported) {
  rm.configure(two, "", "grp1: type = machine_group\n   machine_list = node1 node2\n");
  startDaemon();
  // As a startd of a machine that runs both daemons reports it.
  ASSERT_NO_FATAL_FAILURE(reportNode1([](MvMachine& m) {
    m.set_schedd_runs_here(1);
    m.set_startd_runs_here(1);
    m.set_startd_running(1);
  }));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> level;
    std::string output;
  } cases[] = {
      {"standard", {"-L", "machine_group"}, std::nullopt,
       "GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
       "grp1                           1/1      0      0           1/1      1      2     \n"
       // The resource manager's own machine, of no group: heard from, its
       // daemons never reported.
       "OTHERS                         0/1      0      0           0/1      0      1     \n"},
      {"long", {"-l"}, std::string("machine_group"),
       "===============================================================================\n"
       "Name                = grp1\nMachine List        = node1 node2\nNumber of Machines  = 2\n"
       "ConfiguredClasses   = \nPool                = \nFeature             = \nMax_Starters        = 1\n"
       "Max_Dstg_Starters   = 0\nPrestarted_Starters = 0\nMachine Mode        = general\n"
       "Speed               = 1.000000\nReservationPermitted= F\nRegion              = \n"
       "Island              = \nExplicitly Defined  = node1 node2 \nStartdAvail         = 1\n"
       "State               = Idle(1) \nRunning Tasks       = 1\nScheddAvail         = 1\n"
       "ScheddState         = Running(1) \nScheddRunning       = 0\nPending             = 0\n"
       "Starting            = 0\nIdle                = 0\nUnexpanded          = 0\nHeld                = 0\n"
       "Removed             = 0\nRemovePending       = 0\nCompleted           = 0\n"
       "TotalJobs           = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.args, c.level);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(c.output, r.output);
  }
}

// The cluster and region levels, compared whole: node1 of region east
// reported, node2 never did; east's manager list names node1.
TEST_F(MvrstatusTest, ClusterAndRegionViews) {
  rm.configure({{"node1", "127.0.0.2", "   region = east\n"}, {"node2", "127.0.0.3", "   region = east\n"}}, "",
               "east: type = region\n   region_mgr_list = node1\n");
  startDaemon();
  ASSERT_NO_FATAL_FAILURE(reportNode1([](MvMachine& m) {
    m.set_schedd_runs_here(1);
    m.set_startd_runs_here(1);
  }));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      // rm1, the resource manager's own machine, counts as heard from; its
      // daemons never reported.
      {"cluster", {},
       "Active            2/3\n"
       "Schedd            1/2                  0 job steps\n"
       "Startd            1/2                  0 running tasks\n"
       "RegionMgr         0/1\n"
       "The Resource Manager is defined on rm1\n"
       "\n\n"
       "Absent:            1\n"
       "Startd:         Down    Suspend\n"
       "                   1          0\n"
       "Schedd:         Down    Drained   Draining\n"
       "                   1          0          0\n"
       "RegionMgr:      Down  Alternate\n"
       "                   1          0\n"
       "\n"},
      // No region manager has registered yet.
      {"regions", {"-d"}, "east: None\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = run(c.args);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ(c.output, r.output);
  }
}

TEST_F(MvrstatusTest, NoMachineOfAGroupAndNoRegionAreReportedAsSuch) {
  rm.configure(two);
  startDaemon();
  Result d = run({"-d"});
  EXPECT_EQ(0, d.status);
  EXPECT_EQ("mvrstatus: There is currently no region status to report.\n", d.output);
  Result f = run({"-f", "%n", "-l"});
  EXPECT_EQ(1, f.status);
  EXPECT_EQ(0u, f.output.find("mvrstatus: 2512-039 The -l option is not compatible"));
}

TEST_F(MvrstatusTest, UnreachableDaemonFailsWithItsMessage) {
  rm.configure(two);  // configured, never started
  Result r = run({"-L", "machine"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("mvrstatus: 2512-301 An error occurred while receiving data from the Morv_resource_mgr daemon on host "
            "rm1.\n",
            r.output);
}

}  // namespace
