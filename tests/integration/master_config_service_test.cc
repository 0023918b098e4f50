// The configuration service of a configuration host's master, with real
// processes: the master's configuration is in a scratch database (SQLite,
// and PostgreSQL when the test server is set up); the master runs in an IPC
// namespace of its own, where the real configurator loads its segment, and
// the configurator of a peer node runs in another. The peer fetches the
// raw buffers (RawCfgCmd) and is registered in TMV_RegisteredHost; a
// deregistration (DeregisterHostCmd) removes it; statistics requests
// (ConfigStatsCmd) that arrive together reconfigure the master once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/config/config_reader.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_test_support.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"
#include "testing/eventually.h"
#include "testing/master/master_harness.h"
#include "testing/run_program.h"
#include "testing/standins/standin_reports.h"

namespace {

// The reply of one request on its own connection: every byte the master
// wrote until it closed the connection after the end of transmission.
std::vector<unsigned char> exchange(const std::string& from, const std::string& to, int port, int command) {
  std::vector<unsigned char> reply;
  int fd = connectFrom(from, to, port);
  if (fd < 0) return reply;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    bool ok = fwork::writeHeader(s, makeRouteFlag(MV_XactConfigurator, MV_XactMaster, command)) &&
              s.endofrecord(TRUE) && fwork::writeHeader(s, makeRouteFlag(MV_XactConfigurator, MV_XactMaster, 0)) &&
              s.endofrecord(TRUE);
    if (!ok) {
      close(fd);
      return reply;
    }
  }
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.insert(reply.end(), buf, buf + n);
  close(fd);
  return reply;
}

// A reader over the bytes of a reply.
struct Reply {
  explicit Reply(std::vector<unsigned char> b) : bytes(std::move(b)) {
    d.dptr = bytes.data();
    d.dsize = int(bytes.size());
    s.reset(new MvStream(d, XDR_DECODE));
  }
  std::vector<unsigned char> bytes;
  datum d;
  std::unique_ptr<MvStream> s;
};

// The six marks of a statistics reply, or empty when it is not one.
std::vector<long long> statsMarks(const std::vector<unsigned char>& bytes) {
  Reply r(bytes);
  int result = -9, kind = 0;
  std::vector<long long> marks;
  if (!r.s->route(result) || result != 0 || !r.s->route(kind) || kind != 212) return {};
  for (int i = 0; i < 6; ++i) {
    int item = 0, type = 0;
    int64_t v = 0;
    if (!r.s->route(item) || item != 148001 + i || !r.s->route(type) || type != 30 || !r.s->route(v)) return {};
    marks.push_back(v);
  }
  int end = -1;
  if (!r.s->route(end) || end != 0) return {};
  return marks;
}

class MasterConfigServiceTest : public ::testing::TestWithParam<dbtest::Backend> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    ProgramResult probe = runProgram("/usr/bin/unshare", {"--ipc", "/bin/true"}, {}, 10000);
    if (probe.status != 0) GTEST_SKIP() << "unshare is not available here: " << probe.output;
    MORV_OPEN_SCRATCH_DB(db_, GetParam());
    char tmpl[] = "/tmp/master_cfgsvc_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The master starts in an IPC namespace of its own, once the
    // configurator has loaded the node's segment from the database there.
    writeFile(dir_ + "/master.sh",
              "#!/bin/sh\nexec /usr/bin/unshare --ipc /bin/sh " + dir_ + "/in_ns.sh \"$@\"\n");
    writeFile(dir_ + "/in_ns.sh", std::string(MORV_CONFIGURATOR_BINARY) + " -s > " + dir_ +
                                      "/configurator.out 2>&1\nexec " MORV_MASTER_BINARY " \"$@\"\n");
    chmod((dir_ + "/master.sh").c_str(), 0755);
    m_.reset(new MasterHarness(dir_ + "/master.sh", MORV_MASTER_STANDINS));
    // The programs of BIN: the stand-in daemons and the real configurator.
    bin_ = dir_ + "/bin";
    ASSERT_EQ(0, system(("mkdir " + bin_ + " && ln -s " MORV_MASTER_STANDINS "/* " + bin_ + "/ && ln -s " +
                         MORV_CONFIGURATOR_BINARY + " " + bin_ + "/Morv_configurator")
                            .c_str()));
    const std::string& a = m_->address();
    peer_address_ = "127.92." + a.substr(std::string("127.91.").size());
  }
  void TearDown() override {
    m_.reset();
    if (!dir_.empty()) system(("rm -rf '" + dir_ + "'").c_str());
  }

  void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  // Writes the configuration files, copies them into the database and
  // points the master file at the database.
  void configure() {
    m_->configure("   schedd_runs_here = false\n   startd_runs_here = false\n",
                  "BIN = " + bin_ + "\nMASTER_DEBUG = D_DAEMON D_DATABASE\n",
                  "peer1: type = machine\n   address = " + peer_address_ +
                      "\n   schedd_runs_here = false\n   startd_runs_here = false\n"
                      "short: type = class\n   maxjobs = 3\n");
    storeInDatabase();
    writeFile(m_->dir() + "/Morv.cfg", std::string("MorvDB = ") + db_.dsn() + "\nMorvUserid = root\n");
  }
  void storeInDatabase() {
    ConfigReader reader;
    std::unique_ptr<ConfigData> data = reader.read((m_->dir() + "/Morv_config").c_str());
    ASSERT_NE(nullptr, data);
    ConfigDBModel model;
    ConfigDB::fromData(*data, &model);
    writeModel([&](ConfigDBModel* after) { *after = model; });
  }
  template <class F>
  void writeModel(F change) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(db_ok(conn.connect()));
    TxObject tx(&conn);
    tx.setAutoCommit(false);
    int id = ConfigDB::ensureCluster(&tx, "mv_cluster");
    ASSERT_GE(id, 0);
    ConfigDBModel before;
    ASSERT_EQ(0, ConfigDB::read(&tx, id, &before));
    ConfigDBModel after = before;
    change(&after);
    ASSERT_EQ(0, ConfigDB::write(&tx, id, before, after));
    ASSERT_TRUE(db_ok(tx.commit()));
  }

  // The registering host of 'host''s row; "-" when there is none.
  std::string rowOf(const std::string& host) {
    DBConnection conn(db_.dsn(), nullptr, nullptr, nullptr);
    if (!db_ok(conn.connect())) return "?";
    TxObject tx(&conn);
    TMV_RegisteredHost row;
    if (!db_ok(tx.query(&row, DBCondition().equals("hostname", host.c_str())))) return "?";
    return tx.fetch(&row) == 100 ? "-" : row.configHost().c_str();
  }

  void startMaster() {
    configure();
    ASSERT_TRUE(m_->start({"-f"}));
    ASSERT_TRUE(m_->waitLog("Serving on port", 1, 30000)) << m_->log() << m_->terminal();
  }

  // Runs the configurator of the peer node in an IPC namespace of its own,
  // once with each of 'runs' as its options, each run followed by the
  // configuration reader there; their output.
  std::string peerConfigurator(const std::vector<std::string>& runs) {
    writeFile(dir_ + "/peer.cfg", "MorvConfigHosts = " + m_->address() + "\nMorvUserid = root\n");
    std::string script = "export MORV_MASTER_CONFIG=" + dir_ + "/peer.cfg\n";
    for (const std::string& args : runs)
      script += MORV_CONFIGURATOR_BINARY " " + args + "; echo conf=$?\n" MORV_CONFIG_DUMP_BINARY " class\n";
    writeFile(dir_ + "/peer.sh", script);
    ProgramResult r = runProgram("/usr/bin/unshare", {"--ipc", "/bin/sh", dir_ + "/peer.sh"}, {}, 120000);
    return r.output;
  }

  dbtest::ScratchDatabase db_;
  std::string dir_, bin_, peer_address_;
  std::unique_ptr<MasterHarness> m_;
};

TEST_P(MasterConfigServiceTest, PeerConfiguratorGetsTheBuffersAndIsRegisteredUntilItDeregisters) {
  startMaster();
  // The configurator of a node whose configuration host is this master.
  std::string out = peerConfigurator({"", "-d"});
  EXPECT_NE(std::string::npos, out.find("conf=0\norigin segment\n")) << out << m_->log();
  EXPECT_NE(std::string::npos, out.find("class short maxjobs=3\n")) << out;
  // Its connections come from the local machine of the master, n1: it was
  // registered, then deregistered.
  EXPECT_TRUE(m_->waitLog("Deregistering host with \"SPMVR_DeregisterHost('n1')\"", 1, 20000)) << out << m_->log();
  EXPECT_EQ(1, m_->logCount("Registering host with \"SPMVR_RegisterHost('n1', 'n1')\""));
  EXPECT_TRUE(eventually([&] { return rowOf("n1") == "-"; })) << m_->log();
  EXPECT_EQ(1, m_->logCount("@@@ DeregisterHostCommandIn::do_command from n1"));
  m_->signal(SIGTERM);
  EXPECT_EQ(0, m_->waitExit(30000));
}

TEST_P(MasterConfigServiceTest, RawBuffersReplyAsTheWireDocSaysAndRegisterTheAskingHost) {
  startMaster();
  std::vector<unsigned char> bytes = exchange(peer_address_, m_->address(), MasterConfigPort, RawCfgCmd);
  // The reply begins with a record fragment, the acknowledgement 0, the
  // count 8 and the length of the first buffer (doc/config-service.md).
  ASSERT_GE(bytes.size(), size_t(16)) << m_->log();
  const std::vector<unsigned char> head = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08};
  EXPECT_EQ(head, std::vector<unsigned char>(bytes.begin() + 4, bytes.begin() + 12));
  Reply r(bytes);
  int ack = -9, count = -9;
  ASSERT_TRUE(r.s->route(ack) && r.s->route(count));
  EXPECT_EQ(0, ack);
  ASSERT_EQ(8, count);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    datum d;
    ASSERT_TRUE(r.s->route(d));
    EXPECT_GT(d.dsize, 0);
    free(d.dptr);
  }
  EXPECT_TRUE(eventually([&] { return rowOf("peer1") == "n1"; })) << m_->log();
  // A deregistration has no reply.
  EXPECT_TRUE(exchange(peer_address_, m_->address(), MasterConfigPort, DeregisterHostCmd).empty());
  EXPECT_TRUE(eventually([&] { return rowOf("peer1") == "-"; })) << m_->log();
  // A host outside the cluster is refused before anything runs.
  EXPECT_TRUE(exchange("127.93.0.1", m_->address(), MasterConfigPort, RawCfgCmd).empty());
  EXPECT_EQ("-", rowOf("127.93.0.1"));
  m_->signal(SIGTERM);
  EXPECT_EQ(0, m_->waitExit(30000));
}

TEST_P(MasterConfigServiceTest, StatisticsRequestsThatArriveTogetherShareOneCheckAndOneReconfiguration) {
  startMaster();
  std::vector<long long> before = statsMarks(exchange(peer_address_, m_->address(), MasterConfigPort, ConfigStatsCmd));
  ASSERT_EQ(size_t(6), before.size()) << m_->log();
  EXPECT_EQ(0, m_->logCount("has changed; the master is reconfigured"));
  // A class changes in the database; while the check of a first request
  // waits for the database, a second node asks too.
  writeModel([](ConfigDBModel* after) { after->find("class", "short")->set("maxjobs", "7"); });
  DBConnection lock(db_.dsn(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(db_ok(lock.connect()));
  if (GetParam() == dbtest::SQLITE) {
    ASSERT_TRUE(db_ok(lock.executeStatement("BEGIN EXCLUSIVE")));
  } else {
    ASSERT_TRUE(db_ok(lock.executeStatement("BEGIN")));
    ASSERT_TRUE(db_ok(lock.executeStatement("LOCK TABLE TMV_ConfigStanza IN ACCESS EXCLUSIVE MODE")));
  }
  std::vector<long long> first, second;
  std::thread a([&] { first = statsMarks(exchange(peer_address_, m_->address(), MasterConfigPort, ConfigStatsCmd)); });
  EXPECT_TRUE(m_->waitLog("1 statistics requests wait for a configuration check.", 2, 20000)) << m_->log();
  std::thread b([&] { second = statsMarks(exchange(m_->address(), m_->address(), MasterConfigPort, ConfigStatsCmd)); });
  EXPECT_TRUE(m_->waitLog("2 statistics requests wait for a configuration check.", 1, 20000)) << m_->log();
  EXPECT_TRUE(db_ok(lock.executeStatement("COMMIT")));
  a.join();
  b.join();
  ASSERT_EQ(size_t(6), first.size()) << m_->log();
  EXPECT_EQ(first, second);
  // One check answered both and reconfigured the master once; the check
  // of the first request, before the change, found nothing.
  EXPECT_EQ(1, m_->logCount("The configuration in the database has changed; the master is reconfigured."))
      << m_->log();
  EXPECT_EQ(1, m_->logCount("The configuration has not changed."));
  // Only the class list's mark moved.
  EXPECT_NE(before[0], first[0]);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(before[i], first[i]) << i;
  // The master's segment holds the new value: the peer loads it.
  EXPECT_NE(std::string::npos, peerConfigurator({""}).find("class short maxjobs=7\n"));
  m_->signal(SIGTERM);
  EXPECT_EQ(0, m_->waitExit(30000));
}

INSTANTIATE_TEST_SUITE_P(Databases, MasterConfigServiceTest, ::testing::Values(dbtest::SQLITE, dbtest::POSTGRESQL),
                         dbtest::BackendName());

// A master whose configuration comes from files answers on its own stream
// port: -1 to the buffers and the statistics, registering nobody.
TEST(MasterConfigServiceFilesTest, WithoutADatabaseBothRequestsGetMinusOne) {
  if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
  MasterHarness m(MORV_MASTER_BINARY, MORV_MASTER_STANDINS);
  m.configure("   schedd_runs_here = false\n   startd_runs_here = false\n", "MASTER_DEBUG = D_DAEMON D_DATABASE\n");
  ASSERT_TRUE(m.start({"-f"}));
  ASSERT_TRUE(m.waitLog("Serving on port", 1, 30000)) << m.log();
  struct Case {
    int command;
    std::vector<unsigned char> reply;
  } cases[] = {
      // The acknowledgement -1 alone in its record.
      {RawCfgCmd, {0x80, 0x00, 0x00, 0x04, 0xff, 0xff, 0xff, 0xff}},
      {ConfigStatsCmd, {0x80, 0x00, 0x00, 0x04, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.reply, exchange(m.address(), m.address(), m.port(), c.command)) << m.log();
  }
  EXPECT_EQ(2, m.logCount("Morvane is not configured to use a database."));
  EXPECT_TRUE(m.waitLog("n1 is not registered: the configuration does not come from a database.", 1, 10000));
  m.signal(SIGTERM);
  EXPECT_EQ(0, m.waitExit(30000));
}

}  // namespace
