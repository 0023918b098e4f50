/*
 * Gives a control command its surroundings and its means to act: who runs it, on which host, the
 * node's configuration, requests to daemons and child programs. The constructor settles user, host
 * and configuration, and the checks and lookups then read that one configuration object. When the
 * master file is missing the object stays null, which the methods that use it test for. A request
 * goes from sendTransaction through connectToDaemon and connectTo to a socket, and the daemon's
 * reply ends up in transactionReturnCode.
 */
#include "commands/mvrctl/control_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "h/mvr_api.h"
#include "lib/api/common/ctl_parms.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_machine.h"
#include "lib/config/node_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/fwork/route_flag.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "platform/mvrapi/api/mvr_query_cred.h"
#include "platform/mvrapi/fwork/fwork_stream.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

// Seconds a host has to answer a control request.
const int kTimeout = 30;

// The name is copied out of buf on return. A failed lookup, or a user id without a passwd entry,
// gives the number as text instead.
std::string currentUserName() {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(getuid());
}

std::string hostName() {
  const char* env = getenv("MORV_LOCAL_HOST");
  // Real and effective ids differ in a set-user-id or set-group-id program. Its caller could then
  // choose the host name through the environment, so the variable counts only if the real user is
  // root.
  bool privileged = getuid() != geteuid() || getgid() != getegid();
  if (env != nullptr && *env != '\0' && (!privileged || getuid() == 0)) return env;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return host;
}

// Opens a TCP connection to 'address' (numeric, or a name to resolve) and
// 'port' within kTimeout seconds; -1 on failure.
int connectTo(const std::string& address, int port) {
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  std::string service = std::to_string(port);
  if (address.empty() || getaddrinfo(address.c_str(), service.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // The loop goes on while fd is negative, so an address that fails gives way to the next and the
  // first that connects is kept.
  for (struct addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect makes the socket writable on success and on failure alike; SO_ERROR
    // tells which, so poll alone is not enough.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      int soerr = 0;
      socklen_t sl = sizeof soerr;
      rc = poll(&p, 1, kTimeout * 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0
               ? 0
               : -1;
    }
    if (rc != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  // Blocking mode comes back because the two timeouts below are meant for blocking reads and
  // writes.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
  timeval tv = {kTimeout, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The configuration from the database the master file names.
std::unique_ptr<ConfigData> readFromDatabase(const MasterConfigData& master, std::string* why) {
  if (!DBLibrary::init("libodbc.so")) {
    *why = "the ODBC driver manager libodbc.so cannot be loaded";
    return nullptr;
  }
  std::unique_ptr<ConfigData> data;
  DBConnectionPool::init(master.odbc_stanza.c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
  if (DBConnectionPool::Instance() != nullptr && DBConnectionPool::Instance()->availableCount() > 0) {
    // The transaction lives in this block, so it is gone before the pool it uses is terminated and
    // the driver library released.
    TxObject tx(DBConnectionPool::Instance());
    std::vector<string> errors;
    int id = ConfigDB::ensureCluster(&tx, nullptr);
    if (id >= 0) data = ConfigDB::load(&tx, id, &errors);
    tx.rollback();  // ensureCluster may have made a row: this is only a reader
    for (const string& e : errors) *why += std::string(e.c_str()) + "; ";
  } else {
    *why = std::string("cannot connect to the database ") + master.odbc_stanza.c_str();
  }
  DBConnectionPool::terminate();
  DBLibrary::release();
  return data;
}

}  // namespace

// An unreadable master file or configuration throws. The destructor does not run then, which loses
// nothing because local_machine_ is still null.
ControlCommand::ControlCommand(const char* program) : program_(program) {
  user_ = currentUserName();
  local_host_ = hostName();
  char* path = get_morv_cfg();
  if (path == nullptr) {
    missing_file_ = morv_cfg_path();
    return;  // verifyConfig reports it
  }
  string why;
  int rc = readMasterConfig(path, &master_, &why);
  free(path);
  if (rc != 0) throw new MvError(SEVERROR, nullptr, "%s: %s\n", program, why.c_str());
  std::string reason;
  // The node's segment first, as every program reads it; without one, the
  // source itself.
  string shm_why;
  config_ = readConfigFromShm(master_, &shm_why);
  if (config_ != nullptr) {
  } else if (master_._flags & SOURCE_IS_DB) {
    config_ = readFromDatabase(master_, &reason);
  } else if (master_._flags & SOURCE_IS_FILES) {
    ConfigReader reader;
    config_ = reader.read(master_.config_file.c_str());
    for (const ConfigError& e : reader.errors()) reason += std::string(e.text().c_str()) + "; ";
  } else {
    // Configuration hosts hand their configuration to the configurator
    // only; without its segment there is nothing to read here.
    reason = std::string("the configuration comes from configuration hosts and the configuration segment cannot "
                         "be read (") + shm_why.c_str() + ")";
  }
  if (config_ == nullptr) throw new MvError(SEVERROR, nullptr, "%s: Cannot read the configuration: %s\n", program, reason.c_str());
  masterExecutable = config_->globalString("MASTER").c_str();
}

ControlCommand::~ControlCommand() {
  if (local_machine_ != nullptr) local_machine_->rel_ref("ControlCommand local machine");
}

MvMachine* ControlCommand::localMachine() {
  if (local_machine_ == nullptr)
    local_machine_ = MvMachine::get_machine(local_host_.c_str(), "", "ControlCommand local machine");
  return local_machine_;
}

int ControlCommand::resetLocalConfigCount() {
  if (config_ == nullptr || !settingIsTrue("MACHINE_AUTHENTICATE")) return 0;
  std::vector<string> names = config_->machineNames();
  // The comparison is exact, so an alias in local_host_ does not count as listed.
  for (const string& n : names)
    if (strcmp(n.c_str(), local_host_.c_str()) == 0) return 0;
  MvMachine* m = localMachine();
  if (m == nullptr) return 0;
  m->set_config_count(0);  // an atomic of its own
  return 1;
}

std::string ControlCommand::setting(const char* keyword) const {
  return config_ != nullptr ? std::string(config_->globalString(keyword).c_str()) : std::string();
}

bool ControlCommand::settingIsTrue(const char* keyword) const {
  return config_ != nullptr && config_->globalBool(keyword) != 0;
}

int ControlCommand::verifyConfig() {
  // The missing file is tested first, since it also leaves config_ null and would otherwise come
  // out as -1.
  if (!missing_file_.empty()) return -8;
  if (config_ == nullptr) return -1;
  std::vector<string> admins = config_->globalList("MORV_ADMIN");
  if (admins.empty()) return -2;
  // The user name must match an entry exactly, case included.
  for (const string& a : admins)
    if (strcmp(a.c_str(), user_.c_str()) == 0) return 0;
  return -3;
}

// The loop does not stop at the first unknown class, so one run reports each of them; an empty
// list passes.
int ControlCommand::verifyClasses(CtlParms& parms, int, const std::vector<std::string>&) {
  int ok = 1;
  for (int i = 0; i < parms.commandList().size(); ++i) {
    const char* name = parms.commandList()[i].c_str();
    if (config_ == nullptr || config_->find(CFG_CLASS, name) == nullptr) {
      dprintfx(D_ALWAYS, "%s: The class %s is not configured.\n", program_.c_str(), name);
      ok = 0;
    }
  }
  return ok;
}

const ConfigStanza* ControlCommand::machine(const std::string& name) const {
  if (config_ == nullptr) return nullptr;
  const ConfigStanza* m = config_->machineByName(name.c_str());
  return m != nullptr ? m : config_->machineByAddress(name.c_str());
}

int ControlCommand::nameCompare(const std::string& a, const std::string& b) const {
  if (a == b) return 0;
  const ConfigStanza* ma = machine(a);
  const ConfigStanza* mb = machine(b);
  // Two unknown names both give null, so equal pointers alone would make them the same machine;
  // null is therefore ruled out.
  return ma != nullptr && ma == mb ? 0 : 1;
}

std::string ControlCommand::formFullHostname(const std::string& host) const {
  const ConfigStanza* m = machine(host);
  return m != nullptr ? std::string(m->name().c_str()) : host;
}

int ControlCommand::connectToDaemon(MV_Daemon daemon, const std::string& host) {
  if (config_ == nullptr || host.empty() || host[0] == '-') return -1;
  const ConfigStanza* m = machine(host);
  std::string address = m != nullptr ? std::string(config_->getString(CFG_MACHINE, m->name().c_str(), "address").c_str())
                                     : std::string();
  // An unknown host, or a machine without an address setting, is reached by the name as given.
  if (address.empty()) address = host;
  int port = static_cast<int>(daemon == MV_SCHEDD ? config_->globalInt("SCHEDD_STREAM_PORT", 9605)
                                                  : config_->globalInt("MASTER_STREAM_PORT", 9616));
  return connectTo(address, port);
}

int ControlCommand::sendTransaction(CtlParms& parms, MV_Daemon daemon, const std::string& host) {
  // Set first, so a failed exchange does not leave the answer of an earlier request behind.
  transactionReturnCode = -1;
  int fd = connectToDaemon(daemon, host);
  if (fd < 0) return 0;
  MvStream* s = fwork::openStream(fd);
  if (s == nullptr) {
    close(fd);
    return 0;
  }
  parms.setName(string(user_.c_str()));
  parms.setUid(getuid());
  unsigned destination = daemon == MV_SCHEDD ? MV_XactSchedd : MV_XactMaster;
  RouteFlag_t word = makeRouteFlag(MV_XactAPI, destination, static_cast<unsigned>(ControlCmd));
  Element* e = &parms;
  // Each later send runs only while ok holds. The record is header, parameters, credential and end
  // mark, in that order, and the answer is read after it.
  int ok = fwork::writeHeader(*s, word) && s->route(e);
  // Who asks: a MUNGE credential whose payload is the user name; without
  // munged the request goes unverified and the daemon treats it so.
  Element* cred = nullptr;
  string text, why;
  if (mvr_munge_encode(string(user_.c_str()), text, why) == 0) cred = Element::allocate_string(text);
  ok = ok && s->route(cred);
  if (cred != nullptr) cred->deallocate();
  ok = ok && s->endofrecord(TRUE);
  int answer = -1;
  if (ok) {
    s->decode();
    ok = s->route(answer) && s->skiprecord();
  }
  fwork::closeStream(s);
  if (!ok) return 0;
  transactionReturnCode = answer;
  return 1;
}

int ControlCommand::getClusterMachineNamesFromResd(std::vector<std::string>* hosts) {
  hosts->clear();
  mvr_resmgr_handle_t* h = nullptr;
  mvr_element_t* err = nullptr;
  if (mvr_init_resmgr(MVR_API_VERSION, &h, &err) != MVR_API_OK) {
    delete static_cast<MvError*>(err);
    return -1;
  }
  mvr_query_handle_t* q = nullptr;
  mvr_element_t** objects = nullptr;
  int rc = -1;
  if (mvr_query_set(h, &q, MVR_MACHINES_QUERY, 0, nullptr, &err) == MVR_API_OK &&
      mvr_query_get_data(h, q, MVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err) == MVR_API_OK) {
    // The query itself has worked. An object whose name cannot be read is left out, so the result
    // is the number of names stored, possibly 0.
    rc = 0;
    for (int i = 0; objects != nullptr && objects[i] != nullptr; ++i) {
      char* name = nullptr;
      if (mvr_get_data(h, objects[i], MVR_MachineName, &name, &err) == MVR_API_OK && name != nullptr)
        hosts->push_back(name);
      free(name);
    }
  }
  delete static_cast<MvError*>(err);
  // The clean-up calls below are handed err again, so it must not still lead to the deleted
  // object.
  err = nullptr;
  mvr_query_free_data(h, &q, &err);
  mvr_free_resmgr(&h, &err);
  delete static_cast<MvError*>(err);
  return rc < 0 ? rc : static_cast<int>(hosts->size());
}

int ControlCommand::getRegisteredHostNames(std::vector<std::string>* hosts) {
  hosts->clear();
  if ((master_._flags & SOURCE_IS_DB) == 0 || !DBLibrary::init("libodbc.so")) return -1;
  int rc = -1;
  DBConnectionPool::init(master_.odbc_stanza.c_str(), nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr);
  if (DBConnectionPool::Instance() != nullptr && DBConnectionPool::Instance()->availableCount() > 0) {
    TxObject tx(DBConnectionPool::Instance());
    TMV_RegisteredHost row;
    row.useColumns({TMV_RegisteredHost::HOSTNAME});
    if (db_ok(tx.query(&row, DBCondition().orderBy("hostname")))) {
      int f;
      while (db_ok(f = tx.fetch(&row))) hosts->push_back(row.hostname().c_str());
      // DB_NO_DATA is the normal end of the rows. Any other failure keeps rc at -1 even if some
      // names were already stored, so callers must go by the result and not by the list.
      if (f == DB_NO_DATA) rc = static_cast<int>(hosts->size());
    }
  }
  DBConnectionPool::terminate();
  DBLibrary::release();
  return rc;
}

// A close-on-exec pipe tells a failed start from a program that itself ends with 127: a successful
// execv closes the child's write end and the parent reads 0 bytes, while a failed one sends errno
// as an int.
int runProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Our buffered text goes out before the program's own output; otherwise it could appear after
  // it.
  fflush(stdout);
  fflush(stderr);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(ready[0]);
    close(ready[1]);
    return -1;
  }
  if (pid == 0) {
    for (int fd = 3; fd < 256; ++fd)
      if (fd != ready[1]) close(fd);
    execv(args[0], args.data());
    int e = errno;
    ssize_t n = write(ready[1], &e, sizeof e);
    (void)n;
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(127);
  }
  // While the parent holds this end open, the read below would never see the end of the pipe.
  close(ready[1]);
  int e = 0;
  ssize_t n;
  do {
    n = read(ready[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  int status = 0;
  // The child is waited for even when execv failed, so it does not stay a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof e)) return -1;  // exec failed
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by signal 9 gives 128 + 9 = 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// An empty word must be quoted, or it would vanish from the command line. Inside single quotes
// nothing is special but the quote itself, so each one closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quoteForRemoteShell(const std::string& word) {
  static const char kPlain[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+@%";
  if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}
