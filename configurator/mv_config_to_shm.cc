// The configurator's loader: the load, the key write-back, the display, the
// removal of segments and the master control.
#include "configurator/mv_config_to_shm.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "configurator/configurator.h"
#include "lib/api/common/mv_error.h"
#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/mv_items.h"
#include "lib/config/mv_shm_config.h"
#include "lib/config/node_config.h"
#include "lib/fwork/all_commands.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

namespace {

const char* programName() { return dprintf_command(); }

// The name-server setting of the process. A received configuration widens it
// by the default machine group's and the default machine's; no keyword of
// this configuration sets a name server for either, so it keeps its value.
int gNameServer = 0;

// The stanza kind a -D kind (MV_Type) names.
int displayKind(int mv_type, ConfigStanzaKind* kind) {
  switch (mv_type) {
    case MV_ClassType: *kind = CFG_CLASS; return 0;
    case MV_UserType: *kind = CFG_USER; return 0;
    case MV_GroupType: *kind = CFG_GROUP; return 0;
    case MV_MachineGroupType: *kind = CFG_MACHINE_GROUP; return 0;
    case MV_ClusterType: *kind = CFG_CLUSTER; return 0;
    default: return -1;
  }
}

// A stanza as the files write it.
std::string stanzaText(const ConfigStanza& st) {
  std::string out = std::string(st.name().c_str()) + ": type = " + configKindName(st.kind()) + "\n";
  for (int i = 0; i < st.count(); ++i)
    out += std::string("   ") + st.at(i).keyword()->name + " = " + st.at(i).text().c_str() + "\n";
  return out;
}

// Whether 'line' sets the keyword 'keyword' ("keyword = value", any letter
// case, blanks around): comments and other keywords that merely contain
// the word do not.
int setsKeyword(const std::string& line, const char* keyword) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t n = strlen(keyword);
  if (line.size() - i < n || strncasecmp(line.c_str() + i, keyword, n) != 0) return 0;
  i += n;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

}  // namespace

MvConfigToShm::MvConfigToShm() {
  // What this process reads of the node's configuration never starts
  // another configurator.
  setConfiguratorStart(0);
}

MvConfigToShm::~MvConfigToShm() { freeBuffers(); }

void MvConfigToShm::freeBuffers() {
  for (datum& d : datum_list) {
    free(d.dptr);
    d = datum();
  }
}

std::unique_ptr<MasterConfigData> MvConfigToShm::masterConfig() {
  char* path = get_morv_cfg();
  if (path == nullptr) return nullptr;
  std::unique_ptr<MasterConfigData> m(new MasterConfigData());
  string why;
  int rc = readMasterConfig(path, m.get(), &why);
  free(path);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s\n", why.c_str());
    return nullptr;
  }
  return m;
}

// ---------------------------------------------------------------------------
// The key write-back.

// Replaces the first line that sets MorvConfigShmKey (the one that counts)
// by "MorvConfigShmKey = <key>", or appends that line when there is none.
// Every other line stays as it was. The file is rewritten through a
// temporary file beside it, fsync and rename, keeping its permission bits,
// so a crash leaves the old file or the new one. 0, or -1 (logged).
int MvConfigToShm::saveShmKey(key_t key, const string& path) {
  std::ifstream in(path.c_str());
  if (!in) return -1;  // nothing to rewrite
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  char line[64];
  snprintf(line, sizeof line, "MorvConfigShmKey = %d\n", int(key));
  std::string out;
  int replaced = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string l = text.substr(pos, end - pos);
    std::string bare = l;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    if (!replaced && setsKeyword(bare, "MorvConfigShmKey")) {
      out += line;
      replaced = 1;
    } else {
      out += l;
    }
    pos = end;
  }
  if (!replaced) {
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += line;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  std::string tmp = std::string(path.c_str()) + ".XXXXXX";
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: cannot write %s: %s\n", programName(), tmp.c_str(), strerror(errno));
    return -1;
  }
  fchmod(fd, st.st_mode & 07777);
  if (fchown(fd, st.st_uid, st.st_gid) != 0) {
    // Kept as root's; the file is readable as before.
  }
  const char* p = out.data();
  size_t left = out.size();
  int ok = 1;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = 0;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  if (ok && fsync(fd) != 0) ok = 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot rewrite %s: %s\n", programName(), path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return -1;
  }
  std::string dir(path.c_str());
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Sources.

void MvConfigToShm::getRawConfigFromFiles() {
  ConfigReader reader;
  std::unique_ptr<ConfigData> data = reader.read(master_->config_file.c_str());
  if (data == nullptr) {
    MvError* chain = nullptr;
    const std::vector<ConfigError>& errors = reader.errors();
    for (size_t i = errors.size(); i-- > 0;)
      chain = new MvError(SEVERROR, chain, 28, 115, "%1$s: 2539-355 Error processing configuration file. %2$s\n",
                          programName(), errors[i].text().c_str());
    if (chain == nullptr)
      chain = new MvError(SEVERROR, nullptr, "%s: The configuration files cannot be read.\n", programName());
    throw chain;
  }
  files_read_ = data->files();
  config_ = std::move(data);
}

void MvConfigToShm::loadRawBuffers() {
  string why;
  std::unique_ptr<ConfigData> data;
  if (datum_list.size() >= size_t(RAW_CONFIG_BUFFER_COUNT))
    data = readConfigBuffers(datum_list.data(), int(datum_list.size()), &why);
  dprintfx(D_DATABASE, "name server is configured to %d in raw buffer.\n", gNameServer);
  int ok = data != nullptr;
  ConfigStringContainer* containers[2] = {&globalNonExpandableConfigStrings, &globalExpandableConfigStrings};
  for (int i = 0; ok && i < 2; ++i) {
    datum d = datum_list[NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX + i];
    if (d.dptr == nullptr || d.dsize <= 0) {
      ok = 0;
      break;
    }
    dprintfx(D_DATABASE, "Read ConfigStringContainer.\n");
    MvStream s(d, XDR_DECODE);
    s.setRouteFlag(configBufferWord(ShmCmd));
    Element* e = containers[i];
    if (!Element::route_decode(s, e)) {
      dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
      ok = 0;
    }
  }
  if (!ok) {
    if (why.length() > 0) dprintfx(D_ALWAYS, "%s\n", why.c_str());
    throw new MvError(SEVERROR, nullptr,
                      "%1$s: Failed to read configuration data from raw configuration buffers.\n",
                      programName());
  }
  freeBuffers();
  files_read_.clear();
  config_ = std::move(data);
}

// ---------------------------------------------------------------------------
// Buffers.

void MvConfigToShm::localChangeBits(const char* local_host) {
  if (config_ == nullptr) return;
  // The machine model has no fields for a machine's level, aliases or NQS
  // directory (no items with a change bit), so the marks are those of the
  // schedd's and the startd's running states.
  static const MV_Specification kLocalItems[] = {MV_VarScheddRunning, MV_VarStartdRunning};
  for (const string& name : config_->machineNames())
    for (MV_Specification item : kLocalItems) config_->setChangeMark(name.c_str(), item, 0);
  const ConfigStanza* local = local_host != nullptr ? config_->machineByName(local_host) : nullptr;
  if (local == nullptr) return;
  for (MV_Specification item : kLocalItems) config_->setChangeMark(local->name().c_str(), item, 1);
}

void MvConfigToShm::prepareShmBuffers(unsigned command) {
  std::vector<datum> built;
  string why;
  int rc = buildConfigBuffers(*config_, command, &built, &why);
  if (datum_list.size() < built.size()) datum_list.resize(built.size());
  for (size_t i = 0; i < built.size(); ++i) {
    free(datum_list[i].dptr);
    datum_list[i] = built[i];
  }
  if (rc != 0) throw new MvError(SEVERROR, nullptr, "%s\n", why.c_str());
}

void MvConfigToShm::fillConfigStrings() {
  ConfigStringContainer& plain = globalNonExpandableConfigStrings;
  ConfigStringContainer& expr = globalExpandableConfigStrings;
  plain.statementKeys.clear();
  plain.statementValues.clear();
  expr.exprKeys.clear();
  expr.exprValues.clear();
  const ConfigStanza& cluster = config_->cluster();
  for (int i = 0; i < cluster.count(); ++i) {
    plain.statementKeys.insert(string(cluster.at(i).keyword()->name));
    plain.statementValues.insert(cluster.at(i).text());
  }
  for (int i = 0; configKeywordAt(i) != nullptr; ++i) {
    const ConfigKeyword* kw = configKeywordAt(i);
    if (kw->default_text == nullptr || strstr(kw->default_text, "$(") == nullptr) continue;
    expr.exprKeys.insert(string(kw->name));
    expr.exprValues.insert(string(kw->default_text));
  }
}

void MvConfigToShm::prepareRawConfigBuffers() {
  prepareShmBuffers(RawCfgCmd);
  if (datum_list.size() < size_t(RAW_CONFIG_BUFFER_COUNT)) datum_list.resize(RAW_CONFIG_BUFFER_COUNT);
  fillConfigStrings();
  ConfigStringContainer* containers[2] = {&globalNonExpandableConfigStrings, &globalExpandableConfigStrings};
  const char* names[2] = {"globalNonExpandableConfigStrings", "globalExpandableConfigStrings"};
  for (int i = 0; i < 2; ++i) {
    dprintfx(D_DATABASE, "Write %s.\n", names[i]);
    datum d;
    MvStream s(d, XDR_ENCODE);
    s.setRouteFlag(configBufferWord(RawCfgCmd));
    Element* e = containers[i];
    if (!s.route(e) || !xdrbuf_flush(s)) {
      free(d.dptr);
      throw new MvError(SEVERROR, nullptr, "%1$s: Error routing %2$s into buffer.\n", programName(), names[i]);
    }
    free(datum_list[NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX + i].dptr);
    datum_list[NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX + i] = d;
  }
}

int MvConfigToShm::copyToSharedSegment(const MvConfigStats& stats, MvShmConfig* segment) {
  datum source;
  if (!stats.encode(&source))
    throw new MvError(SEVERROR, nullptr, "%s: The source data cannot be encoded.\n", programName());
  segment->updateConfigSourceData(source);
  free(source.dptr);
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) segment->writeBuffer(datum_list[i], configBufferKind(i));
  string why;
  if (segment->commit(&why) != 0)
    throw new MvError(SEVERROR, nullptr, "%s: The configuration cannot be written into the segment: %s\n",
                      programName(), why.c_str());
  segment->setShmMode(SHM_MODE_COMPLETE);
  return 0;
}

int MvConfigToShm::isUpToDate(MvShmConfig* segment) {
  struct ipc_perm perm;
  if (segment->getShmPerm(&perm) != 0 || (perm.mode & 0777) != SHM_MODE_COMPLETE) return 0;
  datum source;
  std::vector<std::pair<int, datum>> buffers;
  string why;
  if (segment->readContents(&source, &buffers, &why) != 0) return 0;
  MvConfigStats stats;
  int ok = stats.decode(source) && stats.master_file.path == master_->master_config_file &&
           stats.isUpToDate(*master_);
  free(source.dptr);
  for (auto& b : buffers) free(b.second.dptr);
  return ok;
}

// ---------------------------------------------------------------------------
// The load.

int MvConfigToShm::read(int kind) {
  static const char* me = "virtual int MvConfigToShm::read(MV_Type)";
  Configurator* proc = Configurator::theConfigurator;
  int flags = proc != nullptr ? proc->config_flags : CFG_OPT_LOAD;
  if (master_ == nullptr)
    throw new MvError(SEVERROR, nullptr, "%s: Unable to obtain master configuration data.\n", programName());

  // The key, and a segment of this system at it.
  key_t key = nodeShmKey(*master_);
  int seed = 1, changed = 0;
  std::unique_ptr<MvShmConfig> seg;
  for (;;) {
    seg.reset(new MvShmConfig(key, SHM_WRITE));
    string why;
    if (seg->lock() == 0) {
      if (seg->attachShm(&why) == 0 && seg->verifyShm()) break;
      if (why.length() > 0) {
        MvError e(SEVERROR, nullptr, "%s: Cannot attach the segment of key 0x%08x: %s\n", me,
                  unsigned(key), why.c_str());
        e.explain(D_ALWAYS);
      }
    }
    seg.reset();  // detaches and unlocks
    if (++seed == 255) {
      fprintf(stderr, "Reach the max retry count of generate shm key!\n");
      throw new MvError(SEVERROR, nullptr, "%s: Reach the max retry count of generate shm key!", me);
    }
    key = generateShmKey(seed);
    changed = 1;
  }

  // A new (or never completed) segment: the keys used before leave theirs.
  struct ipc_perm perm;
  const char* keep_others = getuid() == 0 ? getenv("MORV_CONFIG") : nullptr;
  if (seg->getShmPerm(&perm) == 0 && (perm.mode & 0777) == SHM_MODE_INCOMPLETE && keep_others == nullptr)
    removeConfigSegments(key, nullptr, nullptr);

  if (master_->_flags & SOURCE_IS_DB) {
    if (!initDBConnectionPool(master_->odbc_stanza.c_str(), 5, 10)) {
      seg.reset();
      ::exit(1);
    }
  }

  if (kind == MV_MaxType && isUpToDate(seg.get())) {
    seg.reset();
    if ((flags & (CFG_OPT_RAW | CFG_OPT_PARSE)) == 0) return 0;
  }

  // The source. An error leaves through here; 'seg' goes with it.
  if (master_->_flags & SOURCE_IS_DB)
    getRawConfigFromDB();
  else if (master_->_flags & SOURCE_IS_FILES)
    getRawConfigFromFiles();
  else if (master_->_flags & SOURCE_IS_SERVER)
    getRawConfigFromServer();
  else
    throw new MvError(SEVERROR, nullptr, "%s: Wrong source type.\n", me);

  if (flags & CFG_OPT_RAW) {
    datum_list.resize(RAW_CONFIG_BUFFER_COUNT);
    prepareRawConfigBuffers();
    if (proc != nullptr) proc->sendRawConfigBuffs(datum_list);
    freeBuffers();
  }
  if (seg == nullptr && (flags & CFG_OPT_PARSE) == 0) return 0;

  // The configuration was checked as it was read; a database one also
  // registers its host at start-up.
  if ((master_->_flags & SOURCE_IS_DB) && (flags & CFG_OPT_STARTUP)) {
    char host[1025] = "";
    gethostname(host, 1024);
    registerHost(host, host);
  }
  if (seg == nullptr) return 0;

  // The key goes back into the master file first, so that the statistics
  // describe the file as it stays.
  if (changed) saveShmKey(key, master_->master_config_file);
  MvConfigStats stats = MvConfigStats::forSource(*master_, files_read_);

  datum_list.resize(SHM_CONFIG_BUFFER_COUNT);
  {
    char host[1025] = "";
    gethostname(host, 1024);
    localChangeBits(host);
  }
  if (kind == MV_MaxType) {
    prepareShmBuffers(ShmCmd);
    copyToSharedSegment(stats, seg.get());
  } else {
    displayConfStanza(kind);
  }
  seg.reset();
  return 0;
}

// ---------------------------------------------------------------------------
// Display.

void MvConfigToShm::displayConfStanza(int kind) {
  ConfigStanzaKind k;
  if (kind == MV_MaxType || config_ == nullptr || displayKind(kind, &k) != 0) return;
  std::string text;
  if (const ConfigStanza* d = config_->find(k, ConfigData::kDefaultName)) text += stanzaText(*d);
  for (const ConfigStanza* st : config_->stanzas(k))
    if (!(st->name() == ConfigData::kDefaultName)) text += stanzaText(*st);
  fputs(text.c_str(), stdout);  // the text is never a format
  fflush(stdout);
}

// ---------------------------------------------------------------------------
// Removal and master control.

int MvConfigToShm::deleteShm(key_t keep, int* sem_count, int* shm_count) {
  return removeConfigSegments(keep, sem_count, shm_count);
}

namespace {

// The process id of the node's master: the lowest-numbered process whose
// program is Morv_master and whose real user is root; 0 when none.
pid_t findMaster() {
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  std::vector<pid_t> pids;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    pids.push_back(pid_t(pid));
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  for (pid_t pid : pids) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    std::ifstream comm(path);
    std::string name;
    if (!std::getline(comm, name) || name != "Morv_master") continue;
    // The program itself: the first word of the command line, any folder
    // part removed.
    snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
    std::ifstream cmd(path);
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    size_t slash = argv0.rfind('/');
    if ((slash == std::string::npos ? argv0 : argv0.substr(slash + 1)) != "Morv_master") continue;
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    std::ifstream status(path);
    std::string line;
    long real_uid = -1;
    while (std::getline(status, line))
      if (line.compare(0, 4, "Uid:") == 0) real_uid = strtol(line.c_str() + 4, nullptr, 10);
    if (real_uid == 0) return pid;
  }
  return 0;
}

}  // namespace

int MvConfigToShm::updateShm(int update_option) {
  // A keyword that is not stop, recycle or reconfig (a typo) changes
  // nothing: it neither signals the master nor removes the segments.
  if (update_option == UPDATE_NONE) {
    dprintfx(D_ALWAYS, "%s: -u takes stop, recycle or reconfig; nothing was done.\n", dprintf_command());
    return 0;
  }
  pid_t master = findMaster();
  if (master < 1) {
    dprintfx(D_DATABASE, "Deleting shared memory\n");
    removeConfigSegments(0, nullptr, nullptr);
    return 0;
  }
  struct {
    int option;
    int sig;
    const char* sending;
    const char* failed;
  } const kSignals[] = {
      {UPDATE_RECYCLE, SIGINT, "Sending SIGINT(recycle) to Morv_master(%d) and other daemons\n",
       "SIGINT to Morv_master pid %d failed. errno=%d\n"},
      {UPDATE_RECONFIG, SIGHUP, "Sending SIGHUP(reconfig) to Morv_master(%d)\n",
       "SIGHUP to Morv_master pid %d failed. errno=%d\n"},
      {UPDATE_STOP, SIGTERM, "Sending SIGTERM(shutdown) to Morv_master(%d)\n",
       "SIGTERM to Morv_master pid %d failed. errno=%d\n"},
  };
  for (const auto& s : kSignals) {
    if (s.option != update_option) continue;
    dprintfx(D_DATABASE, s.sending, int(master));
    if (kill(master, s.sig) != 0) dprintfx(D_DATABASE, s.failed, int(master), errno);
  }
  return 0;
}

void MvConfigToShm::deregisterLocalHost() {
  if (master_ == nullptr) return;
  string why;
  std::unique_ptr<ConfigData> current = readConfigFromShm(*master_, &why);
  if (current == nullptr) return;
  char host[1025] = "";
  gethostname(host, 1024);
  if (master_->_flags & SOURCE_IS_DB) {
    if (!initDBConnectionPool(master_->odbc_stanza.c_str(), 1, 2)) ::exit(1);
    dprintfx(D_DATABASE, "Deregistering host %s\n", host);
    deregisterHost(host);
  } else if (master_->_flags & SOURCE_IS_SERVER) {
    dprintfx(D_DATABASE, "Sending deregister transaction to config host\n");
    queueDeregistration();
    dprintfx(D_DATABASE, "Deregister transaction rc=%d\n", 1);
  }
}
