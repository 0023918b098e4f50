// The query interface against the real resource manager (Morv_resource_mgr
// started as a process on loopback): every query type answers, and the
// administrator bit follows the verified identity of the command, over the
// daemon's Unix-domain socket and over TCP with and without MUNGE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "h/mvr_api.h"
#include "h/mvr_query_objects.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "testing/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// The name belongs to the real uid of the test process. The administrator test puts it into
// MORV_ADMIN in place of "ME", so the list names the user whose identity the daemon verifies.
std::string myUser() {
  ::string n;
  mvr_user_name(getuid(), n);
  return n.c_str();
}

// The daemon is found relative to the test binary, not the working directory:
// /b/tests/integration/t gives /b/tests/integration/../../resmgr/Morv_resource_mgr, which is
// /b/resmgr/Morv_resource_mgr.
std::string daemonPath() {
  char self[PATH_MAX] = "";
  // readlink writes no terminating null, so the string is built from the returned length. A
  // failure (-1) gives an empty string instead of a huge size.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
  return p.substr(0, p.rfind('/')) + "/../../resmgr/Morv_resource_mgr";
}

int freePort() { return freePortOn("127.0.0.1", false); }

// A stand-in startd of machine 'name' on 'address': sends one startd
// update (20) from its own loopback address, as a startd reports: a buffer
// holding its machine group instance and its machine object.
bool sendStartdUpdate(const char* name, const char* address, int port) {
  MvMachineGroupInstance* inst = new MvMachineGroupInstance();
  inst->get_ref("stand-in");
  MvMachine* m = new MvMachine(::string(name), ::string());
  m->get_ref("stand-in");
  m->set_startd_state(::string("Idle"));
  m->set_opsys(::string("Linux6"));
  datum d{};
  MvStream buf(d, XDR_ENCODE);
  Element* e1 = inst;
  Element* e2 = m;
  // The flush comes last, before d is sent or freed. A failed step is remembered in ok, so the
  // references are still released and the socket code below handles the one error exit.
  bool ok = buf.route(e1) && buf.route(e2) && xdrbuf_flush(buf) == 1;
  inst->rel_ref("stand-in");
  m->rel_ref("stand-in");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, address, &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  // A stand-in startd connects as a daemon does: from a privileged port.
  ok = ok && fwork::bindPrivilegedPort(fd, AF_INET, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
       connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  // Up to here no stream has been made for fd, so it is closed by hand. The encoded buffer is
  // freed on this path as well as at the normal end.
  if (!ok) {
    close(fd);
    free(d.dptr);
    return false;
  }
  MvStream* s = fwork::openStream(fd);
  // One record is the header with the route flag, then the encoded buffer; endofrecord(TRUE) sends
  // it out at once instead of leaving it buffered.
  ok = fwork::writeHeader(*s, makeRouteFlag(MV_XactStartd, MV_XactResd, 20)) && s->route(d) &&
       s->endofrecord(TRUE);
  // A second record, a header with no body, follows on the same connection, but only if the update
  // went out. A true result means that the records were written, not that the daemon has applied
  // them, so callers poll with queries.
  ok = ok && fwork::writeHeader(*s, makeRouteFlag(MV_XactStartd, MV_XactResd, 0)) && s->endofrecord(TRUE);
  fwork::closeStream(s);
  free(d.dptr);
  return ok;
}

// GoogleTest makes a new fixture object for each test, so directory, port and processes are not
// shared between tests. SetUp prepares the files and munged but leaves the daemon to the test,
// because the administrator list varies. A test calls startDaemon, then openInterface, then run,
// and may read q afterwards.
class QueryResmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/query_resmgr_XXXXXX";
    dir = mkdtemp(tmpl);
    // "comm" is the directory configured for the daemon. "comm_remote" stays without a daemon
    // socket, so a client configured with it has to go over TCP.
    for (const char* d : {"/log", "/spool", "/comm", "/comm_remote", "/munge"}) mkdir((dir + d).c_str(), 0700);
    port = freePort();
    std::ofstream(dir + "/admin") << "east: type = region\n   region_mgr_list = node1\n"
                                  << "grp1: type = machine_group\n   machine_list = node1 node2\n"
                                  << "rm1: type = machine\n   address = 127.0.0.1\n"
                                  << "node1: type = machine\n   address = 127.0.0.2\n"
                                  << "node2: type = machine\n   address = 127.0.0.3\n";
    // A false result does not fail the test here. Only the MUNGE cases of the administrator test
    // need munged, and they report its absence themselves.
    munge = startMunged();
  }

  // The order matters: the interface is closed while its daemon still runs, the daemon ends before
  // the munged it may use, and the directory goes last because it holds their logs and sockets.
  void TearDown() override {
    closeInterface();
    stopDaemon();
    // The pid stays set even when startMunged gave up after its fork, so that child is collected
    // here too.
    if (munged_pid > 0) {
      kill(munged_pid, SIGTERM);
      waitpid(munged_pid, nullptr, 0);
    }
    // The environment belongs to the whole process. Left set, the variable would point the next
    // test at a socket that has been removed.
    unsetenv("MORV_MUNGE_SOCKET");
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // The configuration as seen from a host whose communication directory is
  // 'comm'; returns the master file.
  std::string writeConfig(const char* comm, const std::string& admins) {
    // The file name contains 'comm', so the daemon's configuration and that of the "remote" client
    // exist side by side. Both hold the same RESOURCE_MGR_STREAM_PORT, which is how the client
    // finds the daemon. A second call with the same 'comm' rewrites the file.
    std::string cfg = dir + "/" + comm + ".cfg";
    std::ofstream(cfg) << "LOG = " << dir << "/log\nSPOOL = " << dir << "/spool\n"
                       << "COMM = " << dir << "/" << comm << "\n"
                       << "RESOURCE_MGR_LIST = rm1\nCENTRAL_MANAGER_LIST = rm1\n"
                       << "MORV_ADMIN = " << admins << "\n"
                       << "RESOURCE_MGR_STREAM_PORT = " << port << "\n"
                       << "MASTER_STREAM_PORT = " << freePort() << "\n"
                       << "MACHINE_UPDATE_INTERVAL = 60\n"
                       << "ADMIN_FILE = " << dir << "/admin\n";
    std::string master = dir + "/" + comm + ".master";
    std::ofstream(master) << "MorvDB = none\nMorvConfig = " << cfg << "\n";
    return master;
  }

  // A log that does not exist yet reads as an empty string, so this can be polled before the
  // daemon has written anything.
  std::string daemonLog() const {
    std::ifstream in(dir + "/log/ResourceMgrLog");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int servingCount() const {
    const std::string what = "Serving on port";
    std::string log = daemonLog();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // Starts the daemon and waits (with a deadline) until it serves: both
  // its Unix-domain socket and its TCP port are open.
  void startDaemon(const std::string& admins) {
    // The count is taken before the fork, because a restart within one test may find the serving
    // line of the earlier daemon in the log. With one such line there, the wait below ends only
    // when a second appears.
    const int served = servingCount();
    std::string master = writeConfig("comm", admins);
    daemon_pid = fork();
    if (daemon_pid == 0) {
      setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
      // Set in the child only. The daemon can thus check MUNGE credentials even when the test
      // process has pointed its own variable at a socket that does not exist.
      if (munge) setenv("MORV_MUNGE_SOCKET", (dir + "/munge/sock").c_str(), 1);
      std::string path = daemonPath();
      execl(path.c_str(), "Morv_resource_mgr", "-f", static_cast<char*>(nullptr));
      // Reached only if the exec failed. _exit keeps the forked copy from running the test
      // program's exit handlers, and the parent's waitpid below notices the early end without
      // waiting for the deadline.
      _exit(127);
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      if (servingCount() > served) return;
      int status;
      // With WNOHANG the call returns 0 while the daemon runs. Once it has been reaped the pid is
      // cleared, since the number could be reused and stopDaemon would signal a stranger. FAIL
      // leaves only this function, not the calling test.
      if (waitpid(daemon_pid, &status, WNOHANG) == daemon_pid) {
        daemon_pid = -1;
        FAIL() << "the resource manager ended at start-up\n" << daemonLog();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the resource manager did not start serving\n" << daemonLog();
  }

  // Waiting for the exit, not just sending the signal, lets a new daemon take over the same port
  // and socket path. Without a running daemon it does nothing, so the first case of the
  // administrator test may call it before any start.
  void stopDaemon() {
    if (daemon_pid <= 0) return;
    kill(daemon_pid, SIGTERM);
    int status = 0;
    waitpid(daemon_pid, &status, 0);
    daemon_pid = -1;
  }

  // The old handle is released first and the variable is set before mvr_init_resmgr, so that the
  // new handle is made under the new configuration. The choice of 'comm' decides the transport:
  // "comm" for the Unix-domain socket, "comm_remote" for TCP.
  void openInterface(const char* comm, const std::string& admins) {
    closeInterface();
    setenv("MORV_MASTER_CONFIG", writeConfig(comm, admins).c_str(), 1);
    mvr_element_t* err = nullptr;
    ASSERT_EQ(MVR_API_OK, mvr_init_resmgr(MVR_API_VERSION, &rm, &err)) << explain(err);
    mvr_set_comm_timeout(rm, 10);
  }

  void closeInterface() {
    // The query goes first, because freeing it still needs the handle.
    if (q != nullptr) mvr_query_free_data(rm, &q, nullptr);
    if (rm != nullptr) mvr_free_resmgr(&rm, nullptr);
  }

  // Takes over the error object and deletes it, so call it once per error and do not use the
  // pointer afterwards. Null gives an empty string.
  static std::string explain(mvr_element_t* err) {
    if (err == nullptr) return "";
    ::string out;
    static_cast<MvError*>(err)->explain(out);
    delete static_cast<MvError*>(err);
    return out.c_str();
  }

  // Sets and runs one query and leaves it in q, so mvr_query_admin_indicator and
  // mvr_query_energy_count can be asked about the latest answer. 'names' is optional; if the query
  // cannot be set, its old content is kept.
  int run(int type, std::vector<mvr_query_filter> filters, std::vector<std::string>* names = nullptr) {
    mvr_element_t* err = nullptr;
    int rc = mvr_query_set(rm, &q, type, static_cast<int>(filters.size()), filters.data(), &err);
    if (rc != MVR_API_OK) {
      ADD_FAILURE() << explain(err);
      return rc;
    }
    mvr_element_t** objects = nullptr;
    rc = mvr_query_get_data(rm, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err);
    // Called whatever the result, so that an error object is freed even if it came with a success.
    std::string why = explain(err);
    if (rc != MVR_API_OK) ADD_FAILURE() << why;
    if (names != nullptr) {
      names->clear();
      for (int i = 0; objects != nullptr && objects[i] != nullptr; ++i) {
        char* text = nullptr;
        // The same item is asked of every object, and the tests read region and machine group
        // names through it too. An object that does not answer it is left out of 'names' without a
        // failure. The text is the caller's to free.
        if (mvr_get_data(rm, objects[i], MVR_MachineName, &text, nullptr) == MVR_API_OK) {
          names->push_back(text);
          free(text);
        }
      }
    }
    return rc;
  }

  bool startMunged() {
    std::string m = dir + "/munge";
    std::string key = "mungekey -c -k '" + m + "/key' >/dev/null 2>&1";
    // Without a working mungekey nothing is forked, and munged_pid stays -1.
    if (system(key.c_str()) != 0) return false;
    munged_pid = fork();
    if (munged_pid == 0) {
      // The option strings need names of their own because execlp receives bare pointers, which
      // must stay valid until the exec. The -F option keeps munged in the foreground, so the
      // forked pid is the daemon's own and TearDown can signal it.
      std::string a[] = {"--key-file=" + m + "/key", "--socket=" + m + "/sock", "--pid-file=" + m + "/pid",
                         "--log-file=" + m + "/log", "--seed-file=" + m + "/seed"};
      execlp("munged", "munged", "-f", "-F", a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("MORV_MUNGE_SOCKET", (m + "/sock").c_str(), 1);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      ::string cred, why;
      // Encoding a real credential proves that munged answers, which the mere presence of its
      // socket file would not. If munged is not installed, the loop runs to its deadline and the
      // result is false.
      if (mvr_munge_encode(::string("probe"), cred, why) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir;
  int port = 0;
  bool munge = false;
  // -1 means no process. The checks for a positive pid matter, since kill with -1 would signal
  // every process the user may signal.
  pid_t daemon_pid = -1, munged_pid = -1;
  mvr_resmgr_handle_t* rm = nullptr;
  mvr_query_handle_t* q = nullptr;
};

TEST_F(QueryResmgrTest, EveryQueryTypeAnswers) {
  startDaemon("boss");
  openInterface("comm", "boss");
  std::vector<std::string> names;
  EXPECT_EQ(MVR_API_OK, run(MVR_REGIONS_QUERY, {}, &names));
  EXPECT_EQ(std::vector<std::string>{"east"}, names);
  EXPECT_EQ(MVR_API_OK, run(MVR_CLUSTER_QUERY, {}, &names));
  // Only the number is checked: one cluster object is answered, whatever its name.
  EXPECT_EQ(1u, names.size());
  // No startd has reported since the start: only the resource manager's
  // own machine (of no group) counts as heard from.
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {}, &names));
  EXPECT_EQ(std::vector<std::string>{"rm1"}, names);
  // The filter takes a null-terminated list of non-const char pointers, hence the writable arrays
  // instead of literals.
  char others[] = "others";
  char* list[] = {others, nullptr};
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, list}}, &names));
  EXPECT_EQ(std::vector<std::string>{"rm1"}, names);
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {}, &names));
  // No job was ever added: an empty answer counts as success, not as an error.
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBQ_SUMMARY_QUERY, {}));
  EXPECT_EQ(MVR_API_OK, run(MVR_ENERGYTAG_QUERY, {}));
  // Reads q, so it has to follow the energy tag query directly.
  EXPECT_EQ(-2, mvr_query_energy_count(q));
}

TEST_F(QueryResmgrTest, MachinesFedByStandInStartds) {
  startDaemon("boss");
  openInterface("comm", "boss");
  ASSERT_TRUE(sendStartdUpdate("node1", "127.0.0.2", port)) << daemonLog();
  char n1[] = "node1", n2[] = "node2", others[] = "others";
  char* list[] = {n2, n1, others, nullptr};
  std::vector<std::string> names;
  // The update is applied on the machine's queue: wait for it.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    // If the deadline passes, 'names' still holds the last answer, and the comparison after the
    // loop fails and shows it.
    ASSERT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, list}}, &names));
    if (std::find(names.begin(), names.end(), "node1") != names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // node2 never reported; "others" names the machines of no group that
  // are heard from: the resource manager's own.
  EXPECT_EQ((std::vector<std::string>{"node1", "rm1"}), names);
}

TEST_F(QueryResmgrTest, MachineGroupsOfTheConfiguration) {
  startDaemon("boss");
  openInterface("comm", "boss");
  std::vector<std::string> names;
  // Groups come from the admin file alone, so no startd has to report first, unlike for the
  // machines query.
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINE_GROUP_QUERY, {}, &names));
  EXPECT_EQ(std::vector<std::string>{"grp1"}, names);
  char node[] = "grp1";
  char* list[] = {node, nullptr};
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINE_GROUP_QUERY, {{MVR_QUERY_HOST, list}}, &names));
  EXPECT_EQ(std::vector<std::string>{"grp1"}, names);
}

TEST_F(QueryResmgrTest, GroupNameSelectsItsMembersThatReported) {
  startDaemon("boss");
  openInterface("comm", "boss");
  ASSERT_TRUE(sendStartdUpdate("node1", "127.0.0.2", port)) << daemonLog();
  // A group name goes into the same host filter as a machine name. rm1 has been heard from but is
  // not in grp1, so it must not appear.
  char group[] = "grp1";
  char* list[] = {group, nullptr};
  std::vector<std::string> names;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    ASSERT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, list}}, &names));
    if (std::find(names.begin(), names.end(), "node1") != names.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // node2 is a member too, but never reported.
  EXPECT_EQ(std::vector<std::string>{"node1"}, names);
}

// Cases with the same administrator list stand together, so five cases need only two daemon
// starts: one for "boss ME" and one for "boss".
TEST_F(QueryResmgrTest, AdministratorBitRestsOnVerifiedIdentity) {
  struct Case {
    const char* what;
    const char* admins;  // the daemon's list
    const char* comm;    // comm_remote: the command is on another host (TCP)
    bool with_munge;
    int expected;
  } cases[] = {
      {"verified administrator (peer credentials)", "boss ME", "comm", false, 1},
      {"unverified claim over TCP", "boss ME", "comm_remote", false, 0},
      {"verified administrator over TCP (MUNGE)", "boss ME", "comm_remote", true, 1},
      {"verified ordinary user (peer credentials)", "boss", "comm", false, 0},
      {"verified ordinary user over TCP (MUNGE)", "boss", "comm_remote", true, 0},
  };
  std::string running;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string admins = c.admins;
    // "boss ME" becomes "boss" and the name of the user running the test; a plain "boss" has no
    // "ME" and stays as it is.
    size_t at = admins.find("ME");
    if (at != std::string::npos) admins.replace(at, 2, myUser());
    // A missing munged fails this case but lets the others run.
    if (c.with_munge && !munge) {
      ADD_FAILURE() << "munged did not start";
      continue;
    }
    if (admins != running) {
      stopDaemon();
      startDaemon(admins);
      running = admins;
    }
    // This affects the test process as the client. The "/no-munged" path does not exist, so no
    // credential can be made and the TCP claim stays unverified.
    setenv("MORV_MUNGE_SOCKET", (dir + (c.with_munge ? "/munge/sock" : "/no-munged")).c_str(), 1);
    // The client's own configuration gets the same list. In the unverified TCP case it therefore
    // names the user as an administrator, and the daemon must still answer 0.
    openInterface(c.comm, admins);
    EXPECT_EQ(MVR_API_OK, run(MVR_REGIONS_QUERY, {}));
    EXPECT_EQ(c.expected, mvr_query_admin_indicator(q));
  }
}

// The Unix socket is open to every local user, and its peer credentials
// say who connected: a non-root administrator gets an administrator's
// rights over it, another user an ordinary user's.
TEST_F(QueryResmgrTest, LocalUsersReachTheUnixSocketWithTheirOwnRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const char* kAdmin = "morvtestadm";
  // The account is made only if it is missing, and a later run finds it again. The second lookup
  // checks that useradd really had an effect.
  if (getpwnam(kAdmin) == nullptr) {
    std::string add = std::string("useradd -M -r -s /usr/sbin/nologin ") + kAdmin + " >/dev/null 2>&1";
    if (system(add.c_str()) != 0 || getpwnam(kAdmin) == nullptr) GTEST_SKIP() << "cannot create user " << kAdmin;
  }
  // Other users must reach the configuration and the socket's directory.
  for (const char* d : {"", "/comm", "/log", "/spool"}) chmod((dir + d).c_str(), 0755);
  std::string admins = std::string("boss ") + kAdmin;
  startDaemon(admins);
  std::string master = writeConfig("comm", admins);
  struct Case {
    const char* user;
    int expected;  // the administrator bit
  } cases[] = {{kAdmin, 1}, {"nobody", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    passwd* pw = getpwnam(c.user);
    ASSERT_NE(pw, nullptr);
    // getpwnam returns a shared static record, so the ids are copied out before other calls can
    // overwrite it.
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // A process that has given up root cannot take it back, so each user gets a child and the
    // parent keeps the rights it needs to clean up.
    pid_t child = fork();
    if (child == 0) {
      // The answer comes back as the exit status: 10 + the bit, else a
      // failure code.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
      setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
      // With no munged to reach, the identity can come only from the socket's peer credentials.
      setenv("MORV_MUNGE_SOCKET", (dir + "/no-munged").c_str(), 1);
      mvr_element_t* err = nullptr;
      mvr_resmgr_handle_t* h = nullptr;
      if (mvr_init_resmgr(MVR_API_VERSION, &h, &err) != MVR_API_OK) _exit(3);
      mvr_set_comm_timeout(h, 10);
      mvr_query_handle_t* query = nullptr;
      if (mvr_query_set(h, &query, MVR_REGIONS_QUERY, 0, nullptr, &err) != MVR_API_OK) _exit(4);
      mvr_element_t** objects = nullptr;
      if (mvr_query_get_data(h, query, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err) != MVR_API_OK) _exit(5);
      // The status is 10 or 11, apart from the codes 2 to 5 that name the failed step and from 127
      // or a plain 0.
      _exit(10 + mvr_query_admin_indicator(query));
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(10 + c.expected, WEXITSTATUS(status));
  }
}

}  // namespace
