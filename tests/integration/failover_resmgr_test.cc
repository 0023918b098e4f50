// The real resource manager under real masters: it announces itself to its
// master when it serves (193); the master's schedd-host timer asks it for
// the active schedds (14) and hands them to programs (15); a new central
// manager named by a candidate's master reaches it (67), a manager off the
// list does not. After a failover across two network namespaces, mvrstatus
// follows the configured list to the alternate's resource manager. The
// master runs as root only; the namespaces need the `ip` program.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/vector.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/master/master_harness.h"
#include "testing/regmgr/netns_lab.h"
#include "testing/run_program.h"
#include "testing/standins/standin_reports.h"

namespace {

const int kWait = 20000;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls 'cond' every 50 ms until it holds or 'timeout_ms' pass.
template <class F>
bool pollFor(F cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polls the daemons, not the processor
  }
  return true;
}

// The pid the master logged for its newest resource manager, or -1.
pid_t loggedResmgr(const MasterHarness& m) {
  const std::string key = "Morv_resource_mgr started, pid = ";
  std::string log = m.log();
  size_t at = log.rfind(key);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + key.size());
}

// The master's answer to 15 (the public active schedds), asked from
// 'from'; false when no answer came.
bool scheddList(const MasterHarness& m, const std::string& from, std::vector<std::string>* names) {
  int fd = connectFromAnyPort(from, m.address(), m.port());
  if (fd < 0) return false;
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) return false;
  bool ok = fwork::writeHeader(*s, makeRouteFlag(MV_XactAPI, MV_XactMaster, GetScheddListTx)) &&
            s->endofrecord(TRUE);
  Element* e = nullptr;
  if (ok) {
    s->decode();
    ok = Element::route_decode(*s, e) && e != nullptr;
  }
  names->clear();
  if (ok) {
    Vector<string> v(0, 5);
    ok = e->to_vector(v);
    for (int i = 0; i < v.size(); ++i) names->push_back(v[i].c_str());
  }
  if (e != nullptr) Element::discard(e);
  fwork::closeStream(s);
  return ok;
}

// 67 as a candidate's master sends it, from 'from' (a privileged port),
// naming 'manager'.
bool centralManagerNotice(const std::string& from, const MasterHarness& m, const std::string& manager) {
  int fd = connectFrom(from, m.address(), m.port());
  if (fd < 0) return false;
  MvStream s(fd, NetRecordStream::SocketStream);
  string name(manager.c_str());
  return fwork::writeHeader(s, makeRouteFlag(MV_XactMaster, MV_XactMaster, CMnotifyCmd)) && s.route(name) &&
         s.endofrecord(TRUE);
}

std::string machineStanza(const std::string& name, const std::string& address, const std::string& extra = "") {
  return name + ": type = machine\n   address = " + address + "\n" +
         (extra.empty() ? std::string("   startd_runs_here = false\n   schedd_runs_here = false\n") : extra);
}

// Stops 'm' and every resource manager it logged starting, also when a
// test ends early: a killed master leaves its daemons behind.
void stopAll(MasterHarness& m) {
  std::vector<pid_t> started;
  const std::string key = "Morv_resource_mgr started, pid = ";
  std::string log = m.log();
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
    started.push_back(atoi(log.c_str() + at + key.size()));
  if (m.pid() > 0) {
    m.signal(SIGTERM);
    m.waitExit(30000);
  }
  for (pid_t p : started)
    if (p > 1 && MasterHarness::alive(p)) kill(p, SIGKILL);
}

struct StopAtEnd {
  MasterHarness& m;
  ~StopAtEnd() { stopAll(m); }
};

TEST(FailoverResmgrTest, ScheddListAndCentralManagerNoticeReachTheResourceManager) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  unsigned p = static_cast<unsigned>(getpid());
  std::string prefix = "127.94." + std::to_string((p >> 8) & 255) + ".";
  std::vector<std::string> at;
  for (int i = 0; i < 4; ++i) at.push_back(prefix + std::to_string(((p & 255) % 50) * 4 + 10 + i));
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  StopAtEnd stop{m};
  m.setAddress(at[0], m.port());
  m.setMachine("n1");
  // n2 runs a public schedd; n3 and n4 are the central manager's
  // candidates, whose masters are not started.
  m.setMachineStanzas(machineStanza("n1", at[0]) +
                      machineStanza("n2", at[1],
                                    "   startd_runs_here = false\n   schedd_runs_here = true\n   schedd_host = true\n") +
                      machineStanza("n3", at[2]) + machineStanza("n4", at[3]));
  const int rm_port = m.port() + 1;
  const std::string rm_log = m.dir() + "/log/ResourceMgrLog";
  m.configure("", std::string("RESOURCE_MGR = ") + MORV_RESMGR_BINARY + "\nRESOURCE_MGR_STREAM_PORT = " +
                      std::to_string(rm_port) + "\nRESOURCE_MGR_LOG = " + rm_log +
                      "\nCENTRAL_MANAGER_LIST = n3 n4\n");
  ASSERT_TRUE(m.start({"-f"}));
  // Serving, the resource manager announces itself to its master.
  ASSERT_TRUE(m.waitLog("RESD_NOTIFY: the resource manager on n1 serves.", 1, kWait)) << m.log();

  // n2's schedd reports; the master's timer asks for the active schedds.
  Reporter schedd;
  schedd.from = at[1];
  schedd.name = "n2";
  schedd.to = at[0];  // the resource manager listens on its host's address
  schedd.port = rm_port;
  schedd.public_schedd = 1;
  ASSERT_TRUE(schedd.scheddInfo(0)) << m.log() << readAll(rm_log);
  std::vector<std::string> names;
  EXPECT_TRUE(pollFor([&] { return scheddList(m, at[1], &names) && names == std::vector<std::string>{"n2"}; },
                      2 * kWait))
      << m.log() << readAll(rm_log);
  EXPECT_TRUE(m.waitLog("Received 1 active schedds from central manager.", 1, kWait));

  // A candidate's master names the new central manager: the resource
  // manager hears of it from its own master. A manager off the list is
  // refused there and never reaches it.
  ASSERT_TRUE(centralManagerNotice(at[2], m, "n2"));
  EXPECT_TRUE(m.waitLog("CM notify refused: the named manager n2 is not on the central manager list.", 1, kWait))
      << m.log();
  ASSERT_TRUE(centralManagerNotice(at[2], m, "n4"));
  EXPECT_TRUE(pollFor([&] { return readAll(rm_log).find("CM_NOTIFY: Received new central manager n4.") !=
                                   std::string::npos; },
                      kWait))
      << m.log() << readAll(rm_log);
  EXPECT_EQ(std::string::npos, readAll(rm_log).find("CM_NOTIFY: Received new central manager n2."));
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

// m0, the primary resource manager's host, in the lab's first namespace;
// m1, its alternate, in the second; mvrstatus runs beside m0 with its
// configuration.
class FailoverStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    lab.reset(new NetnsLab(1));
    if (!lab->available()) GTEST_SKIP() << "network namespaces: " << lab->missing();
    const std::string address[2] = {lab->daemonAddress(0), lab->startdAddress(0)};
    std::string stanzas = machineStanza("m0", address[0]) + machineStanza("m1", address[1]);
    for (int i = 0; i < 2; ++i) {
      masters.emplace_back(new MasterHarness(MORV_MASTER_BINARY, MORV_MASTER_STANDINS));
      int port = masters[0]->port();
      masters[i]->setAddress(address[i], port);
      masters[i]->setMachine("m" + std::to_string(i));
      masters[i]->setMachineStanzas(stanzas);
      masters[i]->configure("", std::string("RESOURCE_MGR = ") + MORV_RESMGR_BINARY +
                                    "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(port + 1) +
                                    "\nRESOURCE_MGR_LOG = " + masters[i]->dir() +
                                    "/log/ResourceMgrLog\nRESOURCE_MGR_LIST = m0 m1\nCENTRAL_MANAGER_LIST = m0\n"
                                    "FAILOVER_HEARTBEAT_INTERVAL = 1\nFAILOVER_HEARTBEAT_RETRIES = 3\n");
    }
  }
  void TearDown() override {
    for (auto& m : masters) stopAll(*m);
  }
  const std::string& ns(int i) const { return i == 0 ? lab->daemonNs() : lab->startdNs(); }
  bool start(int i) {
    bool started = false;
    return NetnsLab::runIn(ns(i), [&] { started = masters[i]->start({"-f"}); }) && started;
  }
  // mvrstatus's cluster view, run in m0's namespace with m0's
  // configuration.
  std::string status() {
    ProgramResult r;
    NetnsLab::runIn(ns(0), [&] {
      r = runProgram(MVRSTATUS_BINARY, {}, {{"MORV_MASTER_CONFIG", masters[0]->dir() + "/Morv.cfg"}}, kWait);
    });
    return r.output;
  }

  void startBoth() {
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(start(1));
    ASSERT_TRUE(masters[0]->waitLog("RESD_NOTIFY: the resource manager on m0 serves.", 1, kWait))
        << masters[0]->log();
    ASSERT_TRUE(masters[1]->waitLog("Received heartbeat from machine = m0", 1, kWait)) << masters[1]->log();
  }
  // m0 goes down whole (its master, then the daemon it leaves behind); m1
  // takes over and its new resource manager announces itself.
  void failOverToM1() {
    pid_t rm0 = loggedResmgr(*masters[0]);
    ASSERT_GT(rm0, 1);
    masters[0]->signal(SIGKILL);
    ASSERT_EQ(-2, masters[0]->waitExit(5000));
    ASSERT_EQ(0, kill(rm0, SIGKILL));
    ASSERT_TRUE(masters[1]->waitLog("NOT receiving heartbeat from resource manager m0", 1, kWait))
        << masters[1]->log();
    ASSERT_TRUE(masters[1]->waitLog("RESD_NOTIFY: the resource manager on m1 serves.", 1, kWait))
        << masters[1]->log();
  }

  std::unique_ptr<NetnsLab> lab;
  std::vector<std::unique_ptr<MasterHarness>> masters;
};

TEST_F(FailoverStatusTest, CommandsFollowTheListToTheNewResourceManager) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  std::string out;
  EXPECT_TRUE(pollFor([&] { return (out = status()).find("The Resource Manager is defined on m0\n") !=
                                   std::string::npos; },
                      kWait))
      << out;
  // A stand-by master does not ask for the active schedds.
  EXPECT_EQ(0, masters[1]->logCount("Requesting list of active schedds"));
  ASSERT_NO_FATAL_FAILURE(failOverToM1());
  EXPECT_TRUE(pollFor([&] {
    return (out = status()).find("The Resource Manager is defined on m0, but is unusable\n"
                                 "Alternate Resource Manager is serving from m1\n") != std::string::npos;
  }, kWait))
      << out;
}

// After the take-over m1's master asks the resource manager now serving on
// its own host for the active schedds, not the configuration's primary, also
// once a reconfiguration has left it the role.
TEST_F(FailoverStatusTest, NewManagersMasterAsksItForTheSchedds) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  ASSERT_NO_FATAL_FAILURE(failOverToM1());
  // Reconfigured while it holds the role, m1's master runs its
  // schedd-host timer.
  masters[1]->signal(SIGHUP);
  EXPECT_TRUE(masters[1]->waitLog("The resource manager role stays active on m1", 1, kWait)) << masters[1]->log();
  EXPECT_TRUE(masters[1]->waitLog("Requesting list of active schedds from central manager.", 1, kWait))
      << masters[1]->log();
}

}  // namespace
