/*
 * Surrounds a daemon under test with scripted peers and runs it as a child process. The harness
 * writes the configuration files, then forks and execs the daemon; the startd side opens one
 * connection per request to it, and the manager side accepts its connections, answers them and
 * records what arrived. The manager's arrivals and replies are shared between its serving code and
 * the test thread under mu_, and changed_ wakes waiting tests. Tests see results through those
 * arrivals, the daemon's log and the mail directory.
 */
#include "testing/regmgr/regmgr_standins.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/config/mv_adapter.h"
#include "lib/config/mv_machine.h"
#include "lib/config/mv_machine_group.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "testing/eventually.h"
#include "testing/free_port.h"
#include "testing/standins/resmgr_harness.h"
#include "testing/standins/standin_peer.h"
#include "testing/standins/standin_reports.h"

namespace {

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened reads as empty text, so log() also works before the daemon has
// created its log.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turns the stream round to encode. Callers skip the rest of the request record first, and serve()
// turns the stream back to decode for the next request.
bool answerInt(MvStream& s, int v) {
  s.encode();
  return s.route(v) && s.endofrecord(TRUE);
}

}  // namespace

// ---------------------------------------------------------------------------
// The managers.

StandInManager::StandInManager(const std::string& address, int port) {
  StandInPeer::registerDecoders();
  int fd = listenOn(address, port, &port_);
  if (fd < 0) return;
  if (pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // fd_ is set only once both the socket and the wake pipe exist, so ok() is false after either
  // failure and no thread has been started.
  fd_ = fd;
  thread_ = std::thread([this] { run(); });
}

StandInManager::~StandInManager() { stopListener(thread_, fd_, wake_); }

void StandInManager::setAck208(int v) {
  std::lock_guard<std::mutex> hold(mu_);
  ack208_ = v;
}

void StandInManager::setS3(int state) {
  std::lock_guard<std::mutex> hold(mu_);
  s3_ = state;
}

void StandInManager::setPowerStates(const std::vector<std::pair<std::string, int> >& states) {
  std::lock_guard<std::mutex> hold(mu_);
  power_states_ = states;
}

void StandInManager::run() {
  serveConnections(fd_, wake_[0], 5, [this](int c) { serve(c); });
}

// Handles one connection, request after request, until a header cannot be read, the number is 0 or
// a step fails. An arrival is recorded only after its answer has been sent, so a request whose
// exchange broke off is not counted.
void StandInManager::serve(int c) {
  MvStream s(c, NetRecordStream::SocketStream);
  for (;;) {
    s.decode();
    RouteFlag_t word = 0;
    if (!fwork::readHeader(s, &word)) return;
    Arrival a;
    a.word = word;
    a.number = static_cast<int>(routeFlagNumber(word));
    if (a.number == 0) return;
    bool ok = true;
    switch (a.number) {
      case 206:
      case 228: {
        datum d;
        ok = s.route(d) && s.skiprecord();
        // The body is copied out before the free below, which releases the decoded buffer whether
        // or not the decoding succeeded. Of the two numbers handled here only 206 is answered.
        if (ok && d.dptr != nullptr)
          a.body.assign(static_cast<const char*>(d.dptr), static_cast<size_t>(d.dsize));
        free(d.dptr);
        if (ok && a.number == 206) ok = answerInt(s, 1);
        break;
      }
      case 190: {
        int port = 0, interval = 0, n = 0;
        // The count is checked before the loop trusts it. The port and interval are read to reach
        // the pairs but are not recorded; pairs (a, b) and (c, d) leave the body "a>b;c>d;".
        ok = s.route(port) && s.route(interval) && s.route(n) && n >= 0 && n < 10000;
        for (int i = 0; ok && i < n; ++i) {
          string x, y;
          ok = s.route(x) && s.route(y);
          a.body += std::string(x.c_str()) + ">" + y.c_str() + ";";
        }
        ok = ok && s.skiprecord() && answerInt(s, 1);
        break;
      }
      case 208: {
        int ack;
        {
          // The lock covers just the copy, so a test calling a setter never waits for socket
          // traffic. The cases for 249 and 266 do the same.
          std::lock_guard<std::mutex> hold(mu_);
          ack = ack208_;
        }
        ok = s.skiprecord() && answerInt(s, ack);
        break;
      }
      case 249: {
        s.skiprecord();
        s.encode();
        int has = 0, s3 = 0;
        {
          std::lock_guard<std::mutex> hold(mu_);
          s3 = s3_;
        }
        ok = s.route(has) && s.route(s3) && s.endofrecord(TRUE);
        break;
      }
      case 257: {
        string node;
        ok = s.route(node) && s.skiprecord();
        a.body = node.c_str();
        break;
      }
      case 266: {
        string region;
        ok = s.route(region) && s.skiprecord();
        a.body = region.c_str();
        std::vector<std::pair<std::string, int> > states;
        {
          std::lock_guard<std::mutex> hold(mu_);
          states = power_states_;
        }
        // The reply is a count, then the names, then the states in the same order: {("n1", 1),
        // ("n2", 0)} goes out as 2, n1, n2, 1, 0.
        s.encode();
        int n = static_cast<int>(states.size());
        ok = ok && s.route(n);
        for (auto& st : states) {
          string name(st.first.c_str());
          ok = ok && s.route(name);
        }
        for (auto& st : states) ok = ok && s.route(st.second);
        ok = ok && s.endofrecord(TRUE);
        break;
      }
      case 50:
      case 264:
        ok = s.skiprecord() && answerInt(s, 1);
        break;
      // Any other number is recorded without a body and gets no answer.
      default:
        ok = s.skiprecord();
        break;
    }
    if (!ok) return;
    a.at_ms = steadyMs();
    {
      std::lock_guard<std::mutex> hold(mu_);
      arrivals_.push_back(a);
    }
    changed_.notify_all();
  }
}

std::vector<StandInManager::Arrival> StandInManager::arrivals() {
  std::lock_guard<std::mutex> hold(mu_);
  return arrivals_;
}

// Works on the copy that arrivals() returns, so mu_ is not held while counting.
int StandInManager::count(int number) {
  int n = 0;
  for (const Arrival& a : arrivals()) n += a.number == number;
  return n;
}

std::vector<int> StandInManager::numbers() {
  std::vector<int> v;
  for (const Arrival& a : arrivals()) v.push_back(a.number);
  return v;
}

// cond runs with mu_ held, so it must look only at the vector it is given: calling arrivals() or
// count() from it would deadlock. It is tested once before any waiting, so requests that came
// earlier satisfy it at once.
bool StandInManager::waitUntil(const std::function<bool(const std::vector<Arrival>&)>& cond, int timeout_ms) {
  std::unique_lock<std::mutex> hold(mu_);
  return changed_.wait_for(hold, std::chrono::milliseconds(scaledMs(timeout_ms)), [&] { return cond(arrivals_); });
}

// n is the total since the manager was made, not the number of new arrivals. To wait for one more,
// pass the current count plus one.
bool StandInManager::waitCount(int number, int n, int timeout_ms) {
  return waitUntil(
      [&](const std::vector<Arrival>& v) {
        int k = 0;
        for (const Arrival& a : v) k += a.number == number;
        return k >= n;
      },
      timeout_ms);
}

// ---------------------------------------------------------------------------
// The startd.

namespace {

// Sends one request on a new connection: header, whatever body() writes, end of record. The result
// says whether the request was written; a missing answer does not make it false, but leaves -100
// in *answer.
bool sendTo(const StandInStartd& sd, int number, const std::function<bool(MvStream&)>& body,
            int* answer = nullptr) {
  int fd = sd.privileged ? connectFrom(sd.address, sd.regmgr_address, sd.regmgr_port)
                         : connectFromAnyPort(sd.address, sd.regmgr_address, sd.regmgr_port);
  if (fd < 0) return false;
  bool ok;
  {
    MvStream s(fd, NetRecordStream::SocketStream);
    s.encode();
    RouteFlag_t word = makeRouteFlag(MV_XactStartd, MV_XactRegMgr, number);
    ok = (sd.version < 0 ? fwork::writeHeader(s, word) : fwork::writeHeader(s, word, sd.version)) && body(s) &&
         s.endofrecord(TRUE);
    if (ok && answer != nullptr) {
      *answer = -100;
      s.decode();
      int a = 0;
      if (s.route(a)) *answer = a;
      s.skiprecord();
      s.encode();
    }
    // A closing EOCMD header follows a request that went out. Its own result is ignored, since ok
    // already describes the request.
    if (ok) {
      fwork::writeHeader(s, makeRouteFlag(MV_XactStartd, MV_XactRegMgr, EOCMD));
      s.endofrecord(TRUE);
    }
  }
  close(fd);
  return ok;
}

// Without interfaces of its own, the startd gets a single adapter en0 with its address and netmask
// 255.0.0.0. For a startd "h1" that adapter's name is "h1/en0". Only the state "Down" marks the
// startd as not running.
void fillMachine(const StandInStartd& sd, MvMachine& m, const std::string& state, bool adapters = true) {
  m.set_startd_state(string(state.c_str()));
  m.set_startd_running(state == "Down" ? 0 : 1);
  m.set_cpus(4);
  if (!adapters) return;
  std::vector<std::pair<std::string, std::string> > ifs = sd.interfaces;
  if (ifs.empty()) ifs.emplace_back(sd.address, "255.0.0.0");
  int i = 0;
  for (const auto& f : ifs) {
    MvAdapter* a = new MvAdapter();
    a->name = string((sd.name + "/en" + std::to_string(i)).c_str());
    a->setAdapterName(string(("en" + std::to_string(i)).c_str()));
    a->setInterfaceName(string(("en" + std::to_string(i)).c_str()));
    a->setInterfaceAddress(string(f.first.c_str()));
    a->setInterfaceNetmask(string(f.second.c_str()));
    m.addAdapter(a);
    ++i;
  }
}

// Encodes the machine into memory, after 'first' if there is one, so that it can travel as a
// single datum. The callers free out.dptr, also when this fails.
bool packed(Element* first, MvMachine& m, datum& out) {
  MvStream mem(out, XDR_ENCODE);
  mem.encode();
  if (first != nullptr && !mem.route(first)) return false;
  if (!mem.route(m)) return false;
  return xdrbuf_flush(mem) != 0;
}

}  // namespace

bool StandInStartd::startdInfo(const std::string& state, bool adapters) const {
  StandInPeer::registerDecoders();
  MvMachine m(string(name.c_str()));
  fillMachine(*this, m, state, adapters);
  MvMachineGroupInstance* instance = new MvMachineGroupInstance();
  // The reference holds the instance while it is encoded. After that buf carries the bytes, so it
  // can be released before anything is sent.
  instance->get_ref("StandInStartd");
  datum buf;
  bool ok = packed(instance, m, buf);
  instance->rel_ref("StandInStartd");
  ok = ok && sendTo(*this, 20, [&](MvStream& s) { return s.route(buf) != 0; });
  free(buf.dptr);
  return ok;
}

bool StandInStartd::sendAllAdapters() const {
  StandInPeer::registerDecoders();
  MvMachine m(string(name.c_str()));
  fillMachine(*this, m, "Idle");
  datum buf;
  // Unlike startdInfo(), no group instance goes ahead of the machine.
  bool ok = packed(nullptr, m, buf) && sendTo(*this, 120, [&](MvStream& s) { return s.route(buf) != 0; });
  free(buf.dptr);
  return ok;
}

bool StandInStartd::startdShutdown() const {
  return sendTo(*this, 27, [](MvStream&) { return true; });
}

bool StandInStartd::removeMonitoring() const {
  return sendTo(*this, 201, [](MvStream&) { return true; });
}

bool StandInStartd::resdNotify(const std::string& resd) const {
  return sendTo(*this, 193, [&](MvStream& s) {
    string n(resd.c_str());
    return s.route(n) != 0;
  });
}

bool StandInStartd::verifyNeeded(const std::vector<std::string>& names) const {
  return sendTo(*this, 263, [&](MvStream& s) {
    int n = static_cast<int>(names.size());
    bool ok = s.route(n) != 0;
    for (const std::string& x : names) {
      string v(x.c_str());
      ok = ok && s.route(v);
    }
    return ok;
  });
}

bool StandInStartd::powerMode(const std::string& node) const {
  return sendTo(*this, 257, [&](MvStream& s) {
    string n(node.c_str());
    return s.route(n) != 0;
  });
}

// The body is a count followed by the names. Only 264 waits for an answer; for 50 the result is
// -100 whether or not the request went out.
int StandInStartd::namesFromResd(int number, const std::vector<std::string>& names) const {
  int answer = -100;
  sendTo(
      *this, number,
      [&](MvStream& s) {
        int n = static_cast<int>(names.size());
        bool ok = s.route(n) != 0;
        for (const std::string& x : names) {
          string v(x.c_str());
          ok = ok && s.route(v);
        }
        return ok;
      },
      number == 264 ? &answer : nullptr);
  return answer;
}

// sendTo() decodes the first int of the reply and skips the rest of the record.
int StandInStartd::coefficients() const {
  int answer = -100;
  sendTo(
      *this, 249, [](MvStream&) { return true; }, &answer);
  return answer;
}

bool StandInStartd::datagram(const std::string& from, const std::string& to, int port,
                             const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  // The source port is left at 0, so the kernel picks one; binding makes the datagram arrive with
  // 'from' as its sender address.
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to.c_str(), &b.sin_addr);
  ok = ok && sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&b), sizeof b) ==
                 static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

// A UDP (and TCP) port free on every address, from below the kernel's range
// for outgoing connections.
int freeUdpPort() { return freePortOn("0.0.0.0", true); }

// ---------------------------------------------------------------------------
// The harness.

RegmgrHarness::RegmgrHarness(const std::string& binary) : binary_(binary) {
  char tmpl[] = "/tmp/regmgr_it_XXXXXX";
  const char* d = mkdtemp(tmpl);
  dir_ = d != nullptr ? d : "/tmp";
  mkdir((dir_ + "/log").c_str(), 0755);
  mkdir((dir_ + "/comm").c_str(), 0755);
  mkdir((dir_ + "/mail").c_str(), 0755);
  // Five distinct ports: each call takes the next free one of this process.
  for (int* p : {&port_, &resd_port_, &master_port_, &cm_port_, &startd_port_}) *p = freePortOn("0.0.0.0", false);
  hb_port_ = freeUdpPort();
}

RegmgrHarness::~RegmgrHarness() {
  // The daemon is killed and reaped before its directory is removed, so it cannot write there
  // during the removal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string cmd = "rm -rf '" + dir_ + "'";
  // The prefix test matters when mkdtemp failed and dir_ is plain "/tmp": that directory must not
  // be deleted.
  if (dir_.rfind("/tmp/regmgr_it_", 0) == 0 && system(cmd.c_str()) != 0) {
  }
}

StandInStartd RegmgrHarness::startd(const std::string& name, const std::string& address) const {
  StandInStartd s;
  s.name = name;
  s.address = address;
  s.regmgr_port = port_;
  return s;
}

// Call it after setDebugFlags() and setHbPort(), whose values are written out here, and before
// start(), since the daemon is pointed at these files.
void RegmgrHarness::configure(const std::vector<Host>& startds, int hb_interval, int hb_retries,
                              const std::string& globals) {
  std::ostringstream cfg;
  // The text of globals is followed directly by the ADMIN_FILE line, so a non-empty value must end
  // with a newline.
  cfg << "LOG = " << dir_ << "/log\n"
      << "SPOOL = " << dir_ << "/log\n"
      << "COMM = " << dir_ << "/comm\n"
      << "RESOURCE_MGR_LIST = rm1 rm2\n"
      << "CENTRAL_MANAGER_LIST = rm1\n"
      << "MORV_ADMIN = admin1 admin2\n"
      << "MAIL = " << MORV_STANDIN_MAILER << "\n"
      << "REGION_MGR_STREAM_PORT = " << port_ << "\n"
      << "RESOURCE_MGR_STREAM_PORT = " << resd_port_ << "\n"
      << "MASTER_STREAM_PORT = " << master_port_ << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << cm_port_ << "\n"
      << "STARTD_STREAM_PORT = " << startd_port_ << "\n"
      << "REGION_MGR_DEBUG = " << debug_ << "\n"
      << "MAX_REGION_MGR_LOG = 0\n"
      << globals << "ADMIN_FILE = Morv_admin\n";
  std::ofstream(dir_ + "/Morv_config") << cfg.str();
  std::ostringstream admin;
  admin << "default: type = machine\n   startd_runs_here = true\n\n";
  admin << "rm1: type = machine\n   address = 127.0.0.10\n\n";
  admin << "rm2: type = machine\n   address = 127.0.0.11\n\n";
  admin << "rg1: type = machine\n   address = 127.0.0.2\n   region = east\n\n";
  // Members go into groups of at most 2,000 (a configuration line is
  // bounded): "eastgroup", then "eastgroup1", ...
  std::vector<std::string> members(1, "rg1");
  for (const Host& h : startds) {
    admin << h.name << ": type = machine\n   address = " << h.address << "\n   region = " << h.region
          << "\n\n";
    // Hosts of other regions get a machine entry but join no group.
    if (h.region != "east") continue;
    // The split goes by characters, not names: once a list is longer than 24,000, the next host
    // opens a new one. That is about 2,000 names when each takes 12 characters with its space.
    if (members.back().size() > 2000 * 12) members.emplace_back();
    members.back() += (members.back().empty() ? "" : " ") + h.name;
  }
  admin << "east: type = region\n   region_mgr_list = rg1\n   adapter_heartbeat_interval = " << hb_interval
        << "\n   adapter_heartbeat_retries = " << hb_retries << "\n   adapter_heartbeat_port = " << hb_port_
        << "\n\n";
  admin << "west: type = region\n   region_mgr_list = rm2\n\n";
  for (size_t i = 0; i < members.size(); ++i) {
    admin << "eastgroup" << (i == 0 ? std::string() : std::to_string(i))
          << ": type = machine_group\n   region = east\n   machine_list = " << members[i] << "\n\n";
  }
  std::ofstream(dir_ + "/Morv_admin") << admin.str();
  std::ofstream(dir_ + "/Morv.cfg") << "MorvDB = none\nMorvConfig = " << dir_ << "/Morv_config\n";
}

// True means only that the fork worked. A failure in the child shows later as its exit status from
// waitExit(): 125 for the network namespace, 126 for the output file, 127 for the exec.
bool RegmgrHarness::start() {
  std::string master = dir_ + "/Morv.cfg";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setenv("MORV_MASTER_CONFIG", master.c_str(), 1);
    setenv("MORV_STANDIN_MAIL_SPOOL", (dir_ + "/mail").c_str(), 1);
    if (machine_.empty()) {
      // Removes a value inherited from the test's own environment, which the daemon would
      // otherwise see.
      unsetenv("MORV_MACHINE");
    } else {
      setenv("MORV_MACHINE", machine_.c_str(), 1);
    }
    // Done in the child, so the test process stays in its own namespace; the daemon keeps the new
    // one across the exec.
    if (!netns_.empty()) {
      int fd = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(125);
    }
    std::string out = dir_ + "/log/stderr";
    if (freopen(out.c_str(), "w", stderr) == nullptr || freopen(out.c_str(), "a", stdout) == nullptr)
      _exit(126);
    execl(binary_.c_str(), "Morv_region_mgr", "-f", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  return true;
}

void RegmgrHarness::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

// Returns the exit code, -2 when a signal ended the daemon, or -1 when none is running or the time
// ran out. After a timeout pid_ is kept, so the caller can wait again.
int RegmgrHarness::waitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
  if (!done) return -1;
  // The process has been reaped and its pid may be reused, so signal() and the destructor must no
  // longer use it.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string RegmgrHarness::log() const {
  return readAll(dir_ + "/log/RegionMgrLog") + readAll(dir_ + "/log/stderr");
}

int RegmgrHarness::logCount(const std::string& text) const {
  std::string l = log();
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
  return n;
}

bool RegmgrHarness::waitLog(const std::string& text, int n, int timeout_ms) const {
  return waitFor([&] { return logCount(text) >= n; }, timeout_ms);
}

std::vector<std::string> RegmgrHarness::mails() const {
  std::vector<std::string> out;
  DIR* d = opendir((dir_ + "/mail").c_str());
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  // readdir gives no fixed order, so sorting makes the result repeatable. It is text order, not
  // order of sending: "mail.10.0000" comes before "mail.9.0000".
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) out.push_back(readAll(dir_ + "/mail/" + n));
  return out;
}
