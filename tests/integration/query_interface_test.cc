// The query interface end to end: a command's calls (mvr_init_resmgr,
// mvr_query_set, mvr_query_get_data, mvr_get_data, the frees) against the
// resource manager's query transactions served on a real Unix-domain
// socket and a real TCP port, a stand-in startd answering the statistics
// query, and munged for the identity of a command on another host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "h/mvr_api.h"
#include "h/mvr_api_process.h"
#include "h/mvr_query_objects.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/mv_cluster.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/config/mv_region.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/command_driver.h"
#include "lib/fwork/command_table.h"
#include "lib/fwork/machine.h"
#include "lib/job/job.h"
#include "lib/job/step.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/api/mvr_query_internal.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "resmgr/query_service.h"

namespace {

using std::string;

// The resource manager's data: the model the interface loaded from the
// configuration (the same process tables), machines that "reported", and a
// small job registry.
class TestSource : public ModelQuerySource {
 public:
  // A machine counts only if the loaded configuration still has it and the test put its name in
  // 'heard'; an empty 'heard' leaves no machine eligible.
  int machineEligible(MvMachine* m) override { return m->isCurrent() && heard.count(m->getName().c_str()) > 0; }
  // Each step goes out with a further reference under the caller's label, on top of the "test"
  // reference that addJob took and TearDown drops.
  void listSteps(std::vector<Step*>& out, const char* label) override {
    for (Step* s : steps) {
      s->get_ref(label);
      out.push_back(s);
    }
  }
  // Unlike listSteps, this takes no references: 'fn' gets a borrowed pointer.
  void forEachStep(void (*fn)(Step*, void*), void* arg) override {
    for (Step* s : steps) fn(s, arg);
  }
  // The first step with this id is returned with a reference under 'label'; null comes back
  // without one.
  Step* findStep(const ::string& id, const char* label) override {
    for (Step* s : steps) {
      if (s->id() == id) {
        s->get_ref(label);
        return s;
      }
    }
    return nullptr;
  }
  // 'id' names a job, not a step: "rm.1" walks rm.1.0 and rm.1.1 and keeps those that the
  // request's own check_step accepts. The cursor starts null and is moved on by the two list
  // calls.
  void scanSteps(std::vector<Step*>& out, const ::string& id, UserCommand* q) override {
    for (Job* j : jobs) {
      if (j->id() != id) continue;
      StepList::cursor_t c = nullptr;
      for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) {
        if (q->check_step(s)) {
          s->get_ref("scan");
          out.push_back(s);
        }
      }
    }
  }
  ::string stepClass(Step* s) override { return ::string(cls[s].c_str()); }
  ::string stepGroup(Step* s) override { return ::string(grp[s].c_str()); }
  ::string jobUser(Job* j) override { return ::string(user[j].c_str()); }

  // Names of the machines that pass for having reported. Tests fill it after openInterface and
  // before the query that depends on it.
  std::set<std::string> heard;
  std::vector<Job*> jobs;
  // The steps of all the jobs in the order addJob made them, the same objects that hang in the
  // jobs' own step lists. The order shows in the results of the summary queries.
  std::vector<Step*> steps;
  // Read with operator[], so a step without an entry has the empty string as its class or group.
  std::map<Step*, std::string> cls, grp;
  std::map<Job*, std::string> user;
};

// 97 at the stand-in startd: one statistics record per step asked for.
class WlmStatAnswer : public UserCommand {
 public:
  WlmStatAnswer(MvStream& s, Machine* m) : UserCommand(s, m) {}
  // Reads the request, turns the stream round to sending, routes one record for each step id and
  // closes the reply with the ending integer. A request that cannot be read gives null and is
  // answered with the ending integer alone.
  void do_command() override {
    QueryParms* q = receive_request("QueryWlmStat");
    stream->encode();
    if (q != nullptr) {
      for (int i = 0; i < q->stepList().size(); ++i) {
        WlmStat* w = new WlmStat();
        // Holds the record while it is routed; the matching rel_ref below gives it up.
        w->get_ref("stand-in");
        w->step_id = q->stepList()[i];
        w->cpu_snapshot = 7;
        // Needs more than 32 bits, so a total cut short on its way through the stream or
        // mvr_get_data would fail the test.
        w->cpu_total = 1234567890123LL;
        w->large_page_snapshot = 3;
        route_object(w);
        w->rel_ref("stand-in");
      }
    }
    send_ending_integer();
    delete q;
  }
};

// Accepts on its sockets and runs each request through its command table
// until stopped; 'silent' accepts and never answers.
class Server {
 public:
  // Every command is run with this one machine as its sender, whoever really connected.
  Server() : peer(::string("rm"), ::string("127.0.0.1")) {}
  ~Server() { stop(); }

  // Binds port 0, so the kernel picks a free port, and returns that port in host order, or -1 if
  // the address cannot be bound. Call it before start(): run() reads the socket lists without a
  // lock.
  int listenTcp(const char* address, int silent_socket = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // 'fds' and 'silent' are parallel: run() looks up silent[i] for fds[i], so both must grow
    // together.
    fds.push_back(fd);
    silent.push_back(silent_socket);
    return ntohs(a.sin_port);
  }
  void listenUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    // bind fails on a path that already exists, so a leftover socket file has to go first.
    unlink(path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    listen(fd, 16);
    fds.push_back(fd);
    silent.push_back(0);
  }
  void start() {
    thread = std::thread([this] { run(); });
  }
  // The thread is joined before the descriptors are closed, so run() never polls or accepts on a
  // closed one. A second call, such as the destructor's after TearDown, finds nothing to join and
  // returns.
  void stop() {
    if (!thread.joinable()) return;
    stopping = true;
    thread.join();
    for (int fd : fds) close(fd);
    for (int fd : held) close(fd);
  }

  // Filled by the fixture before start(), as the server's thread reads it without a lock.
  CommandTable table;

 private:
  // Serves one connection at a time and one request per connection, so commands of one server
  // never overlap.
  void run() {
    while (!stopping) {
      std::vector<pollfd> p;
      for (int fd : fds) p.push_back({fd, POLLIN, 0});
      // The 50 ms limit lets the loop look at 'stopping' again when no client comes; without it
      // stop() would wait in join for the next connection.
      if (poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = accept4(fds[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (silent[i]) {
          // Kept open, not closed: a closed connection would show the client an end of file at
          // once, while this one makes it run into its own timeout.
          held.push_back(c);
          continue;
        }
        MvStream* s = fwork::openStream(c);
        RouteFlag_t w;
        // The number inside the routing flag picks the command from the table. When no header can
        // be read, the connection is just closed.
        if (fwork::readHeader(*s, &w)) table.execute(static_cast<int>(routeFlagNumber(w)), *s, &peer, nullptr);
        fwork::closeStream(s);
      }
    }
  }

  Machine peer;
  std::vector<int> fds, silent, held;
  std::thread thread;
  // Set by the test's thread and read by the server's, hence atomic.
  std::atomic<bool> stopping{false};
};

// The name behind the process's real user id. Put into MORV_ADMIN, it makes the user running the
// test an administrator.
std::string myUser() {
  ::string n;
  mvr_user_name(getuid(), n);
  return n.c_str();
}

class QueryInterfaceTest : public ::testing::Test {
 protected:
  // The order matters: directories before the socket made in one of them, source and command
  // tables before the threads that use them, and all ports known before openInterface writes them
  // into a configuration.
  void SetUp() override {
    char tmpl[] = "/tmp/query_interface_XXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/comm_rm").c_str(), 0700);
    mkdir((dir + "/comm_remote").c_str(), 0700);
    QuerySource::install(&source);
    register_query_commands(&server.table);
    rm_port = server.listenTcp("127.0.0.1");
    // Only comm_rm gets a socket. A command configured with comm_remote finds none there and has
    // to use the TCP port.
    server.listenUnix(dir + "/comm_rm/" + MVR_RESMGR_SOCKET_NAME);
    startd.table.initCmd(QueryWlmStatCmd, ::string("QueryWlmStat"), CommandDriver<WlmStatAnswer>::run);
    startd_port = startd.listenTcp("127.0.0.2");
    silent_port = silent.listenTcp("127.0.0.1", 1);
    server.start();
    startd.start();
    silent.start();
  }

  // The interface goes first and then the servers, so no command is running when the source is
  // taken out and the steps and jobs lose their references.
  void TearDown() override {
    closeInterface();
    server.stop();
    startd.stop();
    silent.stop();
    QuerySource::install(nullptr);
    for (Step* s : source.steps) s->rel_ref("test");
    for (Job* j : source.jobs) j->rel_ref("test");
    // The test matters: kill with -1, the value before any munged is started, would signal every
    // process this user may signal.
    if (munged_pid > 0) {
      kill(munged_pid, SIGTERM);
      waitpid(munged_pid, nullptr, 0);
    }
    // The variable belongs to the process and would otherwise carry over into later tests.
    unsetenv("MORV_MUNGE_SOCKET");
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
  }

  // Writes the configuration and opens the interface. 'comm' is the
  // command's communication directory ("comm_rm" on the resource
  // manager's host), 'admins' the administrator list.
  void openInterface(const char* comm, const std::string& admins, int port = 0, const char* energy = "false") {
    // Lets one test open the interface several times with different settings, as the loops over
    // cases do.
    closeInterface();
    std::string cfg = dir + "/" + comm + ".cfg";
    std::ofstream(dir + "/" + comm + ".master") << "MorvConfig = " << cfg << "\n";
    std::ofstream(cfg) << "RESOURCE_MGR_LIST = rm\n"
                       << "RESOURCE_MGR_STREAM_PORT = " << (port ? port : rm_port) << "\n"
                       << "STARTD_STREAM_PORT = " << startd_port << "\n"
                       << "COMM = " << dir << "/" << comm << "\n"
                       << "MORV_ADMIN = " << admins << "\n"
                       << "ADMIN_FILE = " << dir << "/admin\n";
    // grp1 holds n1 and n2 only, so n3 and rm are the machines of no group; the order expected of
    // the machine queries rests on this.
    std::ofstream(dir + "/admin") << "east: type = region\n   region_mgr_list = n1\n"
                                  << "west: type = region\n   region_mgr_list = n3\n"
                                  << "grp1: type = machine_group\n   machine_list = n1 n2\n"
                                  << "rm: type = machine\n   address = 127.0.0.1\n"
                                  << "n1: type = machine\n   address = 127.0.0.2\n"
                                  << "n2: type = machine\n   address = 127.0.0.3\n"
                                  << "n3: type = machine\n   address = 127.0.0.4\n";
    (void)energy;
    // Has to be set before mvr_init_resmgr, which finds the configuration through it: the master
    // file names the .cfg file, and that one names the administration file.
    setenv("MORV_MASTER_CONFIG", (dir + "/" + comm + ".master").c_str(), 1);
    mvr_element_t* err = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(MVR_API_OK, mvr_init_resmgr(MVR_API_VERSION, &rm, &err)) << explain(err);
    mvr_set_comm_timeout(rm, 2);
  }

  void closeInterface() {
    mvr_element_t* err = nullptr;
    // The query's data goes before the handle, because freeing it needs the handle. The null tests
    // let this run when nothing was opened.
    if (q != nullptr) mvr_query_free_data(rm, &q, &err);
    if (rm != nullptr) mvr_free_resmgr(&rm, &err);
  }

  // Uses the error up: the text is taken out and the object deleted, so the same pointer must not
  // be passed twice. Null, meaning no error, gives the empty string.
  static std::string explain(mvr_element_t* err) {
    if (err == nullptr) return "";
    ::string out;
    static_cast<MvError*>(err)->explain(out);
    delete static_cast<MvError*>(err);
    return out.c_str();
  }

  // Runs one query; the result code, the objects in 'out'.
  int run(int type, std::vector<mvr_query_filter> filters, std::vector<void*>& out,
          int daemon = MVR_QUERY_RESOURCE_MANAGER, const char* host = nullptr) {
    // 'q' is the fixture's handle, used again by each run, so a test can ask it for the
    // administrator bit or the energy count afterwards. The pointers in 'out' are borrowed, and
    // tests do not free them.
    mvr_element_t* err = nullptr;
    int rc = mvr_query_set(rm, &q, type, static_cast<int>(filters.size()), filters.data(), &err);
    if (rc != MVR_API_OK) {
      // A query that cannot be defined fails the test here; a failure to get the data is only
      // returned, since some tests expect one.
      ADD_FAILURE() << explain(err);
      return rc;
    }
    mvr_element_t** objects = nullptr;
    rc = mvr_query_get_data(rm, q, daemon, host, &objects, &err);
    // Called only to delete the error, if there is one; the text is dropped.
    explain(err);
    out.clear();
    // The array ends with a null pointer, and may itself be null when there are no objects.
    for (int i = 0; objects != nullptr && objects[i] != nullptr; ++i) out.push_back(objects[i]);
    return rc;
  }

  std::vector<std::string> names(const std::vector<void*>& objects) {
    std::vector<std::string> out;
    for (void* o : objects) {
      char* text = nullptr;
      mvr_element_t* err = nullptr;
      // Jobs and job summaries have name items of their own; everything else, groups and regions
      // too, is asked for MVR_MachineName.
      int spec = dynamic_cast<Job*>(static_cast<Element*>(o)) ? MVR_JobId
                 : dynamic_cast<JobSummary*>(static_cast<Element*>(o)) ? MVR_JobSummaryName
                                                                       : MVR_MachineName;
      if (mvr_get_data(rm, o, spec, &text, &err) == MVR_API_OK) {
        out.push_back(text);
        // The text is the caller's own copy and is released with free.
        free(text);
      } else {
        // An error becomes an entry starting with "?", so it shows up in the comparison with the
        // expected names instead of shortening the list.
        out.push_back("?" + explain(err));
      }
    }
    return out;
  }

  // 'steps' holds pairs of step id and class. The server's thread is already running and reads
  // these containers without a lock, so add jobs only between queries.
  void addJob(const char* id, const char* owner, std::vector<std::pair<const char*, const char*>> steps) {
    Job* j = new Job(::string(id));
    j->get_ref("test");
    j->jobManager(::string("rm"));
    source.user[j] = owner;
    for (auto& st : steps) {
      Step* s = new Step(::string(st.first));
      s->get_ref("test");
      j->stepList().addStep(s);
      source.cls[s] = st.second;
      source.steps.push_back(s);
    }
    source.jobs.push_back(j);
  }

  // Makes a key, starts munged on files of the test's own directory and waits until it really
  // answers. False means that the key could not be made or no credential came within 20 seconds.
  bool startMunged() {
    std::string m = dir + "/munge";
    mkdir(m.c_str(), 0700);
    std::string key = "mungekey -c -k '" + m + "/key' >/dev/null 2>&1";
    if (system(key.c_str()) != 0) return false;
    munged_pid = fork();
    if (munged_pid == 0) {
      std::string a[] = {"munged", "-f", "-F", "--key-file=" + m + "/key", "--socket=" + m + "/sock",
                         "--pid-file=" + m + "/pid", "--log-file=" + m + "/log", "--seed-file=" + m + "/seed"};
      // The first string is the program's own name, argv[0]. -F keeps munged in the foreground, so
      // the pid from fork stays the daemon's and TearDown can end and reap it.
      execlp("munged", a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str(),
             a[6].c_str(), a[7].c_str(), static_cast<char*>(nullptr));
      // Reached only if munged could not be started. _exit ends the child without running the exit
      // handlers it inherited from the test process.
      _exit(127);
    }
    setenv("MORV_MUNGE_SOCKET", (m + "/sock").c_str(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      ::string cred, why;
      // The socket's path exists only some time after the fork, so a trial credential is encoded
      // every 20 ms until one succeeds.
      if (mvr_munge_encode(::string("probe"), cred, why) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir;
  // Declared before the servers and so destroyed after them.
  TestSource source;
  Server server, startd, silent;
  int rm_port = 0, startd_port = 0, silent_port = 0;
  pid_t munged_pid = -1;
  mvr_resmgr_handle_t* rm = nullptr;
  mvr_query_handle_t* q = nullptr;
};

// Builds the null-terminated list a filter takes: {"n3", "grp1"} gives three pointers, the last
// null. They point into the strings of 'keep', which is filled completely first, as growing it
// later could move them; 'keep' must stay unchanged while the list is in use.
char* words(std::vector<std::string>& keep, std::vector<char*>& list, std::initializer_list<const char*> w) {
  keep.assign(w.begin(), w.end());
  list.clear();
  for (std::string& s : keep) list.push_back(&s[0]);
  list.push_back(nullptr);
  return nullptr;
}

TEST_F(QueryInterfaceTest, MachinesGroupsRegionsAndCluster) {
  openInterface("comm_rm", myUser());
  // n2 is left out on purpose: it is configured and in grp1, yet must not appear in any machine
  // reply.
  source.heard = {"n1", "n3", "rm"};
  std::vector<void*> out;
  std::vector<std::string> keep;
  std::vector<char*> list;

  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {}, out));
  // grp1's reported members, then the reported machines of no group.
  EXPECT_EQ((std::vector<std::string>{"n1", "n3", "rm"}), names(out));

  // The reply follows the request's order: n3 itself, then grp1, which yields n1 alone because n2
  // has not reported. n2 by name and the unknown nosuch add nothing.
  words(keep, list, {"n3", "grp1", "n2", "nosuch"});
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINES_QUERY, {{MVR_QUERY_HOST, list.data()}}, out));
  EXPECT_EQ((std::vector<std::string>{"n3", "n1"}), names(out));

  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINE_GROUP_QUERY, {}, out));
  EXPECT_EQ(std::vector<std::string>{"grp1"}, names(out));
  // For groups the host filter selects by member: n1 brings back the group that holds it.
  words(keep, list, {"n1"});
  EXPECT_EQ(MVR_API_OK, run(MVR_MACHINE_GROUP_QUERY, {{MVR_QUERY_HOST, list.data()}}, out));
  EXPECT_EQ(std::vector<std::string>{"grp1"}, names(out));

  EXPECT_EQ(MVR_API_OK, run(MVR_REGIONS_QUERY, {}, out));
  EXPECT_EQ((std::vector<std::string>{"east", "west"}), names(out));
  ASSERT_EQ(2u, out.size());
  ASSERT_NE(nullptr, dynamic_cast<MvRegion*>(static_cast<Element*>(out[0])));

  EXPECT_EQ(MVR_API_OK, run(MVR_CLUSTER_QUERY, {}, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_NE(nullptr, dynamic_cast<MvCluster*>(static_cast<Element*>(out[0])));
  EXPECT_EQ(MVR_API_OK, run(MVR_CLUSTER_QUERY, {{MVR_QUERY_ENERGY, nullptr}}, out));
  EXPECT_TRUE(out.empty());  // energy awareness off: no coefficients
}

namespace {
// A taker of mvr_query_get_each that keeps every second machine (without a
// reference, to give it back later) and gives the others back at once.
struct EveryOther {
  // Counts from 0, so the first and third machines are kept and the second and fourth given back.
  int seen = 0;
  std::vector<void*> kept;
  std::vector<std::string> given_back;
  // A plain callback with no object of its own; 'arg' carries the taker.
  static void take(mvr_element_t* o, void* arg) {
    EveryOther* t = static_cast<EveryOther*>(arg);
    MvMachine* m = dynamic_cast<MvMachine*>(static_cast<Element*>(o));
    if (t->seen++ % 2 == 0) {
      t->kept.push_back(o);
      return;
    }
    // The name is copied before the machine is given back, after which 'm' must not be used.
    t->given_back.push_back(m != nullptr ? m->getName().c_str() : "?");
    mvr_free_object(o);
  }
};
}  // namespace

// The machines of a filtered reply are read one after the other into one
// machine while each taker gives it back: the cluster counts over machines
// in every state, the unavailable machines the counts keep, and a taker
// that keeps some of the machines, each whole and its own.
TEST_F(QueryInterfaceTest, MachinesReadIntoOneMachineAreCountedAndKeptWhole) {
  openInterface("comm_rm", myUser());
  source.heard = {"n1", "n2", "n3", "rm"};
  // The states are set on the process's own machine objects, which the server's thread then reads
  // for its replies.
  struct State {
    const char* name;
    int schedd;
    int schedd_state;
    const char* startd;
    int running;
    PowerStates power;
  } states[] = {
      {"n1", 1, SCHEDD_AVAILABLE, "Idle", 0, PowerWorking},
      {"n2", 1, SCHEDD_DOWN, "Down", 0, PowerWorking},
      {"n3", 0, SCHEDD_UNKNOWN, "Drain", 2, PowerAutoS3},
      {"rm", 1, SCHEDD_DRAINING, "Suspend", 0, PowerManualS3},
  };
  for (const State& st : states) {
    // Finding a machine takes a reference under "test", which the rel_ref at the end of the loop
    // returns.
    MvMachine* m = MvMachine::find_machine(st.name, "test");
    ASSERT_NE(nullptr, m) << st.name;
    m->set_schedd_runs_here(st.schedd);
    m->set_schedd_state(st.schedd_state);
    m->set_startd_runs_here(1);
    m->set_startd_state(::string(st.startd));
    m->set_startd_running(st.running);
    m->set_schedd_totaljobs(3);
    m->PowerFlags(st.power);
    m->rel_ref("test");
  }
  std::vector<void*> out;
  ASSERT_EQ(MVR_API_OK, run(MVR_CLUSTER_QUERY, {}, out));
  ASSERT_EQ(1u, out.size());
  // From the table above: four startds, all but the Down one available; three schedds, n3 having
  // none, with the available and the draining one counted as available; 4 x 3 = 12 steps queued,
  // n3's included; n3's 2 running tasks; n3 and rm on standby in their two S3 states.
  struct IntCase {
    int spec;
    int expected;
  } counts[] = {
      {MVR_ClusterStartdTotal, 4},     {MVR_ClusterStartdAvailable, 3}, {MVR_ClusterScheddTotal, 3},
      {MVR_ClusterScheddAvailable, 2}, {MVR_ClusterJobStepsInQueue, 12}, {MVR_ClusterTasksRunning, 2},
      {MVR_ClusterStartdStandbyTotal, 2},
  };
  for (const IntCase& c : counts) {
    SCOPED_TRACE(c.spec);
    // No count is expected to be -1, so a call that leaves the value alone cannot pass.
    int v = -1;
    EXPECT_EQ(MVR_API_OK, mvr_get_data(rm, out[0], c.spec, &v, nullptr));
    EXPECT_EQ(c.expected, v);
  }
  mvr_data_list list = {nullptr, -1};
  ASSERT_EQ(MVR_API_OK, mvr_get_data(rm, out[0], MVR_ClusterGetUnavailableMachineList, &list, nullptr));
  std::vector<std::string> unavailable;
  for (int i = 0; list.data != nullptr && list.data[i] != nullptr; ++i) {
    MvMachine* m = dynamic_cast<MvMachine*>(static_cast<Element*>(list.data[i]));
    ASSERT_NE(nullptr, m);
    unavailable.push_back(std::string(m->getName().c_str()) + " " + m->get_startd_state().c_str() + " " +
                          std::to_string(m->get_schedd_state()));
  }
  // Frees the array only, not the machines it points to.
  free(list.data);
  // Only n1, with startd Idle and schedd available, is missing. n3 and rm are listed although
  // their startds count as available above, and n3 although it runs no schedd. The number is the
  // schedd state set in the table.
  EXPECT_EQ((std::vector<std::string>{"n2 Down 7", "n3 Drain 8", "rm Suspend 2"}), unavailable);

  mvr_element_t* err = nullptr;
  ASSERT_EQ(MVR_API_OK, mvr_query_set(rm, &q, MVR_MACHINES_QUERY, 0, nullptr, &err)) << explain(err);
  // Only these items are decoded: the name for the comparison below and the startd state asked for
  // at the end.
  const int items[] = {MV_VarConfigName, MV_VarStartdState, MV_VarStartdRunning};
  ASSERT_EQ(MVR_API_OK, mvr_query_decode_only(q, items, 3));
  EveryOther taker;
  ASSERT_EQ(MVR_API_OK, mvr_query_get_each(rm, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &EveryOther::take, &taker, &err))
      << explain(err);
  EXPECT_EQ(4, taker.seen);
  std::vector<std::string> kept = names(taker.kept);
  ASSERT_EQ(2u, kept.size());
  // Puts the kept (1st, 3rd) and returned (2nd, 4th) machines back into the order in which they
  // arrived.
  std::vector<std::string> all = {kept[0], taker.given_back[0], kept[1], taker.given_back[1]};
  EXPECT_EQ((std::vector<std::string>{"n1", "n2", "n3", "rm"}), all);  // grp1's members first
  char* state = nullptr;
  // kept[1] is n3. rm was read after it with state Suspend, so Drain shows that the later machine
  // did not overwrite the kept one.
  ASSERT_EQ(MVR_API_OK, mvr_get_data(rm, taker.kept[1], MVR_MachineStartdState, &state, nullptr));
  EXPECT_STREQ("Drain", state);
  free(state);
  // The taker kept these without a reference, so they have to be given back here.
  for (void* o : taker.kept) mvr_free_object(o);
}

TEST_F(QueryInterfaceTest, JobsSummariesAndFilters) {
  openInterface("comm_rm", myUser());
  addJob("rm.1", "ann", {{"rm.1.0", "small"}, {"rm.1.1", "large"}});
  addJob("rm.2", "bob", {{"rm.2.0", "small"}});
  std::vector<void*> out;
  std::vector<std::string> k1, k2;
  std::vector<char*> l1, l2;

  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {}, out));
  EXPECT_EQ((std::vector<std::string>{"rm.1", "rm.2"}), names(out));

  words(k1, l1, {"bob"});
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {{MVR_QUERY_USER, l1.data()}}, out));
  EXPECT_EQ(std::vector<std::string>{"rm.2"}, names(out));

  words(k1, l1, {"ann"});
  words(k2, l2, {"large"});
  // Filters of different kinds narrow each other here: ann owns rm.1.0 and rm.1.1, and only rm.1.1
  // is of class large.
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {{MVR_QUERY_USER, l1.data()}, {MVR_QUERY_CLASS, l2.data()}}, out));
  ASSERT_EQ(std::vector<std::string>{"rm.1"}, names(out));
  int steps = 0;
  mvr_get_data(rm, out[0], MVR_JobStepCount, &steps, nullptr);
  EXPECT_EQ(1, steps);  // only the selected step inside its job

  words(k1, l1, {"rm.2"});
  words(k2, l2, {"rm.1.1"});
  // Job and step ids add up instead: rm.2 is asked for as a job, and rm.1 comes along for its step
  // rm.1.1.
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {{MVR_QUERY_JOBID, l1.data()}, {MVR_QUERY_STEPID, l2.data()}}, out));
  EXPECT_EQ((std::vector<std::string>{"rm.2", "rm.1"}), names(out));

  words(k1, l1, {"rm"});
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBS_QUERY, {{MVR_QUERY_HOST, l1.data()}, {MVR_QUERY_MEDIUM, nullptr}}, out));
  EXPECT_EQ((std::vector<std::string>{"rm.1", "rm.2"}), names(out));

  // The first step, rm.1.0, alone gets a group; the other two share the empty one, hence the
  // expected "g1" and "".
  source.grp[source.steps[0]] = "g1";
  struct Case {
    int filter;
    std::vector<std::string> expected;
  } cases[] = {{MVR_QUERY_USER, {"ann", "bob"}}, {MVR_QUERY_CLASS, {"small", "large"}}, {MVR_QUERY_GROUP, {"g1", ""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // A summary filter with a null list selects nothing out but names the key to sum by, with one
    // summary per value in the order the steps bring them up: rm.1.0 is small, rm.1.1 large,
    // rm.2.0 small again.
    EXPECT_EQ(MVR_API_OK, run(MVR_JOBQ_SUMMARY_QUERY, {{c.filter, nullptr}}, out));
    EXPECT_EQ(c.expected, names(out));
  }
  // With no key there is a single summary over all three steps, each of them still in the state it
  // was created in.
  EXPECT_EQ(MVR_API_OK, run(MVR_JOBQ_SUMMARY_QUERY, {}, out));
  ASSERT_EQ(1u, out.size());
  int waiting = -1;
  EXPECT_EQ(MVR_API_OK, mvr_get_data(rm, out[0], MVR_JobSummaryWaitingCount, &waiting, nullptr));
  EXPECT_EQ(3, waiting);
}

TEST_F(QueryInterfaceTest, StatisticsFromTheStartd) {
  openInterface("comm_rm", myUser());
  std::vector<void*> out;
  std::vector<std::string> keep;
  std::vector<char*> list;
  words(keep, list, {"rm.1.0"});
  EXPECT_EQ(MVR_API_OK, run(MVR_WLMSTAT_QUERY, {{MVR_QUERY_STEPID, list.data()}}, out, MVR_QUERY_STARTD, "n1"));
  ASSERT_EQ(1u, out.size());
  // mvr_get_data writes through an untyped pointer, so each variable must have its item's width:
  // 64 bits for the total, an int for the snapshot.
  int64_t total = 0;
  int snapshot = 0;
  EXPECT_EQ(MVR_API_OK, mvr_get_data(rm, out[0], MVR_WlmStatCpuTotal, &total, nullptr));
  EXPECT_EQ(MVR_API_OK, mvr_get_data(rm, out[0], MVR_WlmStatCpuSnapshot, &snapshot, nullptr));
  EXPECT_EQ(1234567890123LL, total);
  EXPECT_EQ(7, snapshot);
  // A startd that is not there: a communication error, then the next host.
  EXPECT_EQ(MVR_API_COMM_ERROR, run(MVR_WLMSTAT_QUERY, {{MVR_QUERY_STEPID, list.data()}}, out, MVR_QUERY_STARTD, "n2"));
  EXPECT_EQ(MVR_API_ERROR, run(MVR_WLMSTAT_QUERY, {{MVR_QUERY_STEPID, list.data()}}, out, MVR_QUERY_STARTD, "-x"));
}

TEST_F(QueryInterfaceTest, AdministratorBitFollowsVerifiedIdentity) {
  // Started once for all the cases. If it fails, only the cases that need it are reported as
  // failed and the others still run.
  bool munge = startMunged();
  struct Case {
    const char* what;
    const char* comm;  // comm_remote: no Unix socket, the command goes over TCP
    bool admin;
    bool with_munge;
    int expected;
  } cases[] = {
      {"verified administrator (peer credentials)", "comm_rm", true, false, 1},
      {"verified ordinary user (peer credentials)", "comm_rm", false, false, 0},
      {"unverified claim over TCP", "comm_remote", true, false, 0},
      {"verified administrator over TCP (MUNGE)", "comm_remote", true, true, 1},
      {"verified ordinary user over TCP (MUNGE)", "comm_remote", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.with_munge && !munge) {
      ADD_FAILURE() << "munged did not start";
      continue;
    }
    if (c.with_munge) {
      setenv("MORV_MUNGE_SOCKET", (dir + "/munge/sock").c_str(), 1);
    } else {
      // Nothing creates this path, so the command cannot get a credential even if munged is
      // running for the other cases.
      setenv("MORV_MUNGE_SOCKET", (dir + "/no-munged").c_str(), 1);
    }
    // "boss" is on the list in each case; the test's own user is added only where the case is
    // about an administrator.
    openInterface(c.comm, c.admin ? myUser() + " boss" : std::string("boss"));
    std::vector<void*> out;
    EXPECT_EQ(MVR_API_OK, run(MVR_REGIONS_QUERY, {}, out));
    // The query itself succeeds in each case. Being on the list counts only with a proven
    // identity: the third case has the same list as the first, but goes over TCP without a
    // credential and gets 0.
    EXPECT_EQ(c.expected, mvr_query_admin_indicator(q));
  }
}

TEST_F(QueryInterfaceTest, EnergyTagsOffAnswerMinusTwo) {
  openInterface("comm_rm", myUser());
  std::vector<void*> out;
  EXPECT_EQ(MVR_API_OK, run(MVR_ENERGYTAG_QUERY, {}, out));
  // The query succeeds and returns no objects; the count is what tells that the energy function is
  // off.
  EXPECT_EQ(-2, mvr_query_energy_count(q));
  EXPECT_TRUE(out.empty());
}

TEST_F(QueryInterfaceTest, UnreachableDaemonIsACommunicationError) {
  struct Case {
    const char* what;
    int port;
  } cases[] = {{"nothing listens", 1}, {"accepts and never answers", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // -1 stands for the silent server's port, known only at run time. comm_remote is needed in
    // both cases: with comm_rm the command would reach the working server through its Unix socket.
    openInterface("comm_remote", myUser(), c.port > 0 ? c.port : silent_port);
    mvr_set_comm_timeout(rm, 1);
    std::vector<void*> out;
    EXPECT_EQ(MVR_API_COMM_ERROR, run(MVR_MACHINES_QUERY, {}, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(QueryInterfaceTest, BadDefinitionsAreRefused) {
  openInterface("comm_rm", myUser());
  mvr_element_t* err = nullptr;
  mvr_query_filter energy = {MVR_QUERY_ENERGY, nullptr};
  // The same energy filter is accepted on a cluster query, so it is the pairing with machines that
  // is refused.
  EXPECT_EQ(MVR_API_ERROR, mvr_query_set(rm, &q, MVR_MACHINES_QUERY, 1, &energy, &err));
  // explain also deletes the error, which leaves 'err' free for the next call to set.
  EXPECT_NE("", explain(err));
  EXPECT_EQ(MVR_API_ERROR, mvr_query_set(rm, &q, 99, 0, nullptr, &err));
  EXPECT_NE("", explain(err));
  mvr_resmgr_handle_t* other = nullptr;
  // A version number that is refused must leave the handle null, so there is nothing to free.
  EXPECT_EQ(MVR_API_ERROR, mvr_init_resmgr(409, &other, &err));
  EXPECT_EQ(nullptr, other);
  EXPECT_NE("", explain(err));
}

}  // namespace
