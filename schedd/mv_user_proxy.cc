/*
 * Works as a helper process that the schedd drives through records on stdin and stdout, in two
 * stages of one program. Stage one (-i) reads a credential, takes on the user's identity and execs
 * stage two (-f), which parses a job command file and copies, sends, receives or deletes files.
 * The command line becomes bits in up_flags, and startThreads chooses the path from them. Steps
 * answer through sendInt, while input_open tells whether an input record still has to be skipped
 * to its end. tmp_name and users_jcf name the temporary files that cleanup must unlink; an empty
 * name means there is none.
 */
#include "schedd/mv_user_proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "h/mv_user.h"
#include "lib/api/common/credential.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/piped_net_file.h"
#include "lib/api/common/version.h"
#include "lib/config/node_config.h"
#include "lib/job/job.h"
#include "lib/job/job_parse.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/dprintf.h"
#include "lib/util/printer.h"

// The signal handler and the atexit hook are static and reach the process object through this
// pointer; the constructor sets it and the destructor clears it.
MvUserProxy* MvUserProxy::theMvUserProxy = nullptr;

namespace {

const int kCatalogSet = 58;

// "%s" of the catalogued messages: the program name and ": ".
std::string progPrefix(const char* prog) { return std::string(prog) + ": "; }

void append(string& msg, const string& text) { msg += text.c_str(); }

// Formats a catalogued message and appends it to 'msg'.
template <class... A>
void appendCatalogued(string& msg, int number, const char* format, A... args) {
  // A buffer of its own, so that messages already in 'msg' stay in front of the new one.
  string t;
  dprintfToBuf(t, D_ALWAYS | D_CATALOG, kCatalogSet, number, format, args...);
  append(msg, t);
}

// A decimal number field of -p.
bool parseIntField(const std::string& text, int& out) {
  // Eleven characters hold the longest int, -2147483648; longer text is refused before it is
  // converted.
  if (text.empty() || text.size() > 11) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // The whole field must be a number: "12x" stops at the x and is refused. The int range is tested
  // separately because a long can be wider.
  if (errno != 0 || end == nullptr || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool copyField(const std::string& text, char* out, size_t size) {
  // A text that does not fit with its closing zero is refused rather than cut, and 'out' is left
  // as it was.
  if (text.empty() || text.size() >= size) return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The directory part of 'path': "." when it has none, "/" for a name in it.
std::string dirPart(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return ".";
  // Cutting "/x" at its slash would leave an empty directory name, so the root is returned
  // explicitly.
  if (slash == path) return "/";
  return std::string(path, static_cast<size_t>(slash - path));
}

// Six characters from a fresh random source for a temporary name.
void fillUnique(char* x) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
    unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
    for (unsigned char& c : r) c = static_cast<unsigned char>(seed = seed * 6364136223846793005ULL + 1);
  }
  if (fd >= 0) close(fd);
  // The modulus leaves out the closing zero of kChars, which gives 62 characters: byte 200 gives
  // index 14, an 'O'. Exactly six characters are written and no terminator. The name need not be
  // unique yet, since the callers open with O_EXCL and draw again on EEXIST.
  for (int i = 0; i < 6; ++i) x[i] = kChars[r[i] % (sizeof kChars - 1)];
}

}  // namespace

// Returns 0 or an errno value. The result is not stored in errno, so makeTempFor copies it there
// for its callers' messages.
int checkTempDirectory(const char* dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The owner of a directory can rename or remove its entries, so it has to be the effective user
  // or root.
  if (st.st_uid != geteuid() && st.st_uid != 0) return EPERM;
  // A directory that group or others can write to passes with the sticky bit, which stops other
  // users from replacing our file: mode 1777 is accepted, 0777 gives EPERM.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return EPERM;
  return 0;
}

MvUserProxy::MvUserProxy() { theMvUserProxy = this; }

MvUserProxy::~MvUserProxy() {
  removeTmpFile();
  delete input_stream;
  delete output_stream;
  source_file_list.clear();
  dest_file_list.clear();
  delete_file_list.clear();
  if (theMvUserProxy == this) theMvUserProxy = nullptr;
}

// Does not return, and the option parser relies on that: its checks have no return of their own.
// usage() flushes stderr itself.
void MvUserProxy::usageExit() {
  usage();
  ::_exit(UP_EXIT_USAGE);
}

void MvUserProxy::usage() {
  fprintf(stderr, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", prog);
  fprintf(stderr, "This binary should only ever be invoked by the Morv_schedd daemon.\n");
  fflush(stderr);
}

int MvUserProxy::initialize(int argc, char** argv) {
  const char* slash = argv != nullptr && argv[0] != nullptr ? strrchr(argv[0], '/') : nullptr;
  // Points into argv[0] without a copy, so argv has to outlive the process object:
  // "/a/b/mvuserproxy" gives "mvuserproxy".
  prog = slash != nullptr ? slash + 1 : (argv != nullptr && argv[0] != nullptr ? argv[0] : "mvuserproxy");
  dprintf_set_command(prog);
  // Answered before the session, the umask or any other option is touched; stdout is flushed by
  // hand because _exit does not do it.
  if (argc > 1 && strcmp(argv[1], "-v") == 0) {
    printVersionLine(prog);
    fflush(stdout);
    ::_exit(0);
  }
  setsid();
  // With no umask, files get exactly the mode passed to open, which directCopy needs to carry over
  // the source's permissions.
  umask(0);
  // Done before becomeUser decodes a Credential through the general Element reader.
  Credential::registerType();
  if (argc < 2) usageExit();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // An empty argument is skipped here too; that is what stage one passes when no option applies.
    if (a == nullptr || a[0] != '-') continue;
    switch (a[1]) {
      // -i and -f exclude each other, and giving one of them twice ends in the usage text as well.
      case 'i':
        if (up_flags & (copy_file_init | copy_file_function)) usageExit();
        up_flags |= copy_file_init;
        break;
      case 'f':
        if (up_flags & (copy_file_init | copy_file_function)) usageExit();
        up_flags |= copy_file_function;
        break;
      case 'd':
        if (up_flags & (copy_file_read | copy_file_write)) usageExit();
        up_flags |= delete_files;
        break;
      case 'w':
        if (up_flags & (delete_files | copy_file_read)) usageExit();
        up_flags |= copy_file_write;
        break;
      case 'r': {
        if (up_flags & delete_files) usageExit();
        size_t n = strlen(a);
        // Both copy bits together mean a local copy, and just the -rw form may set them: a
        // separate -r and -w, in either order, end in the usage text.
        if (n == 3) {
          if (a[2] != 'w') usageExit();
          up_flags |= copy_file_read | copy_file_write;
        } else {
          if (up_flags & copy_file_write) usageExit();
          up_flags |= copy_file_read;
        }
        break;
      }
      case 'p': {
        // Stage one packs its options into one argument behind -f, so -p is accepted at index 2
        // and nowhere else.
        if (i != 2 || (up_flags & (delete_files | copy_file_read))) usageExit();
        // "-p" and its fields, blank separated, each bounded.
        std::vector<std::string> f;
        std::string text(a);
        size_t at = 0;
        // "-p /home/u 7 host1 2 prog 5 -w" splits into eight fields. A ninth is collected so that
        // an overlong argument can be told apart and refused below.
        while (at < text.size() && f.size() < 9) {
          size_t b = text.find_first_not_of(" \t", at);
          if (b == std::string::npos) break;
          size_t e = text.find_first_of(" \t", b);
          if (e == std::string::npos) e = text.size();
          f.push_back(text.substr(b, e - b));
          at = e;
        }
        // Seven fields mean parsing alone; an eighth is the copy or delete flag to be carried out
        // after it.
        if (f.size() < 7 || f.size() > 8 || f[0] != "-p") usageExit();
        if (!copyField(f[1], submit_cwd, sizeof submit_cwd) || !parseIntField(f[2], jobid) ||
            !copyField(f[3], schedd_host, sizeof schedd_host) || !parseIntField(f[4], step_count) ||
            !copyField(f[5], executable_name, sizeof executable_name) || !parseIntField(f[6], filter_tx_code)) {
          usageExit();
        }
        up_flags |= parse;
        if (f.size() == 8) {
          // Every copy flag that stage one writes here is honoured.
          const std::string& c = f[7];
          if (c == "-w") {
            if (up_flags & (delete_files | copy_file_read)) usageExit();
            up_flags |= copy_file_write;
          } else if (c == "-rw") {
            if (up_flags & delete_files) usageExit();
            up_flags |= copy_file_read | copy_file_write;
          } else if (c == "-r") {
            if (up_flags & (delete_files | copy_file_write)) usageExit();
            up_flags |= copy_file_read;
          } else if (c == "-d") {
            if (up_flags & (copy_file_read | copy_file_write)) usageExit();
            up_flags |= delete_files;
          } else {
            usageExit();
          }
        }
        break;
      }
      default:
        usageExit();
    }
  }
  return MvSingleNetProcess::initialize(argc, argv);
}

// Returns 0 even when no configuration can be read: the errors are logged and bin_dir keeps its
// earlier value. bin_dir decides where becomeUser looks for the stage two program.
int MvUserProxy::do_init_params() {
  MasterConfigData master;
  std::vector<string> errors;
  std::unique_ptr<ConfigData> cfg = readNodeConfig(&master, &errors);
  if (cfg == nullptr) {
    for (const string& e : errors) dprintfx(D_ALWAYS, "%s: %s\n", prog, e.c_str());
    return 0;
  }
  string bin = cfg->globalString("BIN");
  if (bin.length() > 0) bin_dir = bin;
  proxy_debug = cfg->globalString("MVUSERPROXY_DEBUG");
  return 0;
}

// The printer is installed first, so that messages from reading the configuration have a
// destination. Stage one takes its debug flags from the configuration, stage two from its
// environment.
int MvUserProxy::config() {
  MvPrinter* printer = new MvPrinter();
  Printer::setDefPrinter(printer);
  initStdIO();
  if (up_flags & copy_file_init) {
    printer->setPrefix(" mvuserproxy(-i) ");
    init_params();
    if (proxy_debug.length() > 0) printer->setPrintFlags(parseDebugFlags(proxy_debug));
  } else {
    printer->setPrefix(" mvuserproxy(-f) ");
    init_params();
    // becomeUser puts this variable into stage two's environment from proxy_debug.
    const char* d = getenv("MV_COMMAND_DEBUG");
    if (d != nullptr && d[0] != '\0') printer->setPrintFlags(parseDebugFlags(string(d)));
  }
  return 0;
}

void MvUserProxy::set_sigs() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = &MvUserProxy::sigtermSignalHandler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, a write to a schedd that has gone fails with an error, and the temporary
  // files can still be removed.
  signal(SIGPIPE, SIG_IGN);
}

void MvUserProxy::sigtermSignalHandler(int) {
  // Written with a plain write, because the stdio calls may not be used inside a signal handler.
  static const char kLine[] = "Received SIGTERM, exiting...\n";
  ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  if (theMvUserProxy != nullptr) theMvUserProxy->exit(UP_EXIT_SIGTERM);
}

// Covers an ordinary exit of the process; _exit does not run it, which is why exit() below cleans
// up by itself.
void MvUserProxy::atExit() {
  if (theMvUserProxy != nullptr) theMvUserProxy->removeTmpFile();
}

// Clearing each name after its unlink makes a repeated call do nothing, as happens when exit(),
// the atexit hook and the destructor follow one another.
void MvUserProxy::removeTmpFile() {
  if (tmp_name[0] != '\0') {
    unlink(tmp_name);
    tmp_name[0] = '\0';
  }
  if (users_jcf[0] != '\0') {
    unlink(users_jcf);
    users_jcf[0] = '\0';
  }
}

void MvUserProxy::exit(int code) {
  // exit_status marks that an exit has begun; it is not the exit code. A SIGTERM that arrives
  // during the cleanup finds it set and returns, so the first code stands.
  if (exit_status != 0) return;
  exit_status = 1;
  removeTmpFile();
  // Called from the signal handler too: no buffered output is flushed.
  ::_exit(code);
}

// Descriptors 0 and 1 become the record streams to and from the schedd. Anything else printed to
// stdout after this would land among the records.
void MvUserProxy::initStdIO() {
  input_stream = new MvStream(0, NetRecordStream::SocketStream, NetRecordStream::send_block_size(),
                              NetRecordStream::recv_block_size());
  input_stream->decode();
  input_stream->setPeerVersion(234);
  output_stream = new MvStream(1, NetRecordStream::SocketStream, NetRecordStream::send_block_size(),
                               NetRecordStream::recv_block_size());
  output_stream->encode();
  output_stream->setPeerVersion(234);
}

// Sends one record: the int, then the text if there is one. The record is not ended when a part of
// it fails.
int MvUserProxy::sendInt(int v, const string* msg) {
  output_stream->encode();
  int ok = output_stream->route(v);
  if (ok && msg != nullptr) {
    string m(*msg);
    ok = output_stream->route(m);
  }
  ok = ok && output_stream->endofrecord(TRUE);
  errorCode = errorCode && ok;
  // The record's own result: a failed read before it must not keep the
  // schedd from learning why the proxy stops.
  return ok;
}

// Whoever begins to read a record sets input_open; this clears it, so a second call has no effect.
void MvUserProxy::finishInputRecord() {
  // A record read to its end is finished already: skipping again would
  // wait for the next record, which the schedd sends only after an answer.
  if (!input_open) return;
  input_open = false;
  input_stream->decode();
  input_stream->skiprecord();
}

// The temporary file lies in the destination's own directory, so the later rename stays on one
// file system and replaces the destination in a single step. For "/a/b/c" and process 1234 the
// name starts as "/a/b/1234.XXXXXX". Returns a descriptor, or -1 with errno set; 'name' may be
// filled even then, for use in messages.
int MvUserProxy::makeTempFor(const char* dest, mode_t mode, char* name, size_t size) {
  std::string dir = dirPart(dest);
  // Bounds the directory so that the slash, process number and suffix still fit: directCopy's
  // buffer has UP_MAX_DIR plus 64 bytes.
  if (dir.size() > UP_MAX_DIR) {
    name[0] = '\0';
    errno = ENAMETOOLONG;
    return -1;
  }
  snprintf(name, size, "%s/%d.XXXXXX", dir.c_str(), static_cast<int>(getpid()));
  int err = checkTempDirectory(dir.c_str());
  if (err != 0) {
    errno = err;
    return -1;
  }
  char* x = name + strlen(name) - 6;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fillUnique(x);
    // O_EXCL refuses a name that already exists, even as a symbolic link, so no existing file is
    // opened or cut short.
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // A taken name is worth another draw; other errors end the search with their errno kept.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes what initialize reads back, so the order of the fields must match there. With the parse
// and write bits the text is "-p /home/u 7 host1 2 prog 5 -w", with read and write alone "-rw",
// and without any of these bits it is empty.
std::string MvUserProxy::stageTwoOptionText() const {
  std::string t;
  if (up_flags & parse) {
    t = std::string("-p ") + submit_cwd + " " + std::to_string(jobid) + " " + schedd_host + " " +
        std::to_string(step_count) + " " + executable_name + " " + std::to_string(filter_tx_code);
  }
  const char* flag = nullptr;
  if ((up_flags & copy_file_read) && (up_flags & copy_file_write)) {
    flag = "-rw";
  } else if (up_flags & copy_file_read) {
    flag = "-r";
  } else if (up_flags & copy_file_write) {
    flag = "-w";
  } else if (up_flags & delete_files) {
    flag = "-d";
  }
  if (flag != nullptr) {
    if (!t.empty()) t += " ";
    t += flag;
  }
  return t;
}

// Returns just on failure, with 0 and the reason in 'msg': on success the exec replaces this
// process.
int MvUserProxy::becomeUser(string& msg) {
  std::string me = progPrefix(prog);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  dprintfx(D_ALWAYS, "Reading user credential from stdin.\n");
  Element* e = nullptr;
  input_stream->decode();
  input_open = true;
  int ok = Element::route_decode(*input_stream, e);
  errorCode = errorCode && ok;
  // The stream can deliver an element of another kind, so the type is checked before the cast.
  if (!ok || e == nullptr || e->sub_type() != MV_CredentialType) {
    if (e != nullptr) Element::discard(e);
    appendCatalogued(msg, 45, "%s2539-870 Cannot read the user credentials from the Schedd.\n", me.c_str());
    return 0;
  }
  Credential* cred = static_cast<Credential*>(e);
  cred->get_ref(__PRETTY_FUNCTION__);
  // Gives the reference back on each return below; after a successful exec it does not run, as the
  // process image is gone.
  struct Release {
    Credential* c;
    ~Release() { c->rel_ref("MvUserProxy::becomeUser"); }
  } release{cred};
  // Stage two inherits the same stdin, so the credential record has to be read to its end before
  // the exec.
  finishInputRecord();

  string text;
  Credential::return_code rc = cred->setUserEuid();
  if (rc != Credential::OKAY) {
    cred->errorMsg(rc, prog, text);
    appendCatalogued(msg, 46, "%s2539-871 Cannot set the uid for the specified user on %s. %s\n", me.c_str(), host,
                     text.c_str());
    return 0;
  }
  rc = cred->setCredentials();
  if (rc != Credential::OKAY) {
    cred->errorMsg(rc, prog, text);
    appendCatalogued(msg, 47, "%s2539-872 Cannot set the user credentials. %s\n", me.c_str(), text.c_str());
    return 0;
  }
  string note;
  cred->mailMsg(prog, note);
  if (note.length() > 0) dprintfx(D_ALWAYS, "%s\n", note.c_str());

  // Stage two's environment; its entries are never logged.
  std::vector<std::string> env_text{"USRENVIRON:"};
  if (proxy_debug.length() > 0) env_text.push_back(std::string("MV_COMMAND_DEBUG=") + proxy_debug.c_str());
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, which must neither grow nor go away before
  // the exec.
  for (std::string& s : env_text) envp.push_back(&s[0]);
  envp.push_back(nullptr);

  setpgid(0, getpid());

  rc = cred->setGroups();
  if (rc != Credential::OKAY) {
    cred->errorMsg(rc, prog, text);
    appendCatalogued(msg, 48, "%s2539-873 Cannot set the groups for the specified user on %s. %s\n", me.c_str(),
                     host, text.c_str());
    return 0;
  }
  rc = cred->setProcessCredentials(256);
  if (rc != Credential::OKAY) {
    cred->errorMsg(rc, prog, text);
    appendCatalogued(msg, 49, "%s2539-874 Cannot set the process credentials for the specified user on %s. %s\n",
                     me.c_str(), host, text.c_str());
    return 0;
  }

  std::string path = std::string(bin_dir.c_str()) + "/mvuserproxy";
  std::string dash_f = "-f";
  std::string options = stageTwoOptionText();
  char* argv[] = {&path[0], &dash_f[0], &options[0], nullptr};
  dprintfx(D_ALWAYS, "%s: Arguments to setpenv, argv[0] = %s, argv[1] = %s, argv[2] = %s.\n", prog, argv[0], argv[1],
           argv[2]);
  mvsetpenv(cred->uname(), cred->getPasswd(), 9, envp.data(), argv);
  // Reached when the exec did not happen; errno is saved before formatting can change it.
  int err = errno;
  appendCatalogued(msg, 50, "%s2539-875 The exec of %s failed, errno = %ld (%s).\n", me.c_str(), path.c_str(),
                   static_cast<long>(err), strerror(err));
  dprintfx(D_ALWAYS, "%s", msg.c_str());
  return 0;
}

// Source, destination and delete lists share one record and are read in this order, each just when
// its flag is set. The record stays open on return; the transfers over the pipe finish it before
// their first file.
int MvUserProxy::getFileLists(string& msg) {
  errorCode = 1;
  input_stream->decode();
  input_open = true;
  int ok = 1;
  if (up_flags & copy_file_read) ok = ok && source_file_list.route(*input_stream);
  if (up_flags & copy_file_write) ok = ok && dest_file_list.route(*input_stream);
  if (up_flags & delete_files) ok = ok && delete_file_list.route(*input_stream);
  errorCode = errorCode && ok;
  if (!ok) {
    appendCatalogued(msg, 38, "%s2539-863 Cannot read vector of filenames from the Schedd.\n",
                     progPrefix(prog).c_str());
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return 0;
  }
  return 1;
}

// Sends each file after a ready flag and stops at the first failure. The result is 1 for success,
// 0 for a failure whose text goes to the schedd and -1 for one that startThreads logs here.
int MvUserProxy::writeFilesToPipe(string& msg) {
  int result = 1;
  std::string me = progPrefix(prog);
  for (int i = 0; i < source_file_list.size() && result == 1; ++i) {
    const char* name = source_file_list[i].c_str();
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    int ready = 1;
    if (fd < 0) {
      int err = errno;
      appendCatalogued(msg, 43, "%s2539-868 Cannot open the input file %s, errno = %ld (%s).\n", me.c_str(), name,
                       static_cast<long>(err), strerror(err));
      ready = 0;
      result = 0;
    }
    // The flag goes out even when the open failed, so the schedd learns from the 0 that no data
    // follows.
    if (!sendInt(ready)) {
      dprintfx(D_ALWAYS, "%s: Unable to send ready to send flag to Schedd for file %s.\n", prog, name);
      result = 0;
    } else if (ready) {
      // Has an effect for the first file alone, where the record of the file lists is still open.
      finishInputRecord();
      try {
        PipedNetFile(name, fd, input_stream, output_stream).send();
      } catch (MvError* e) {
        result = e->severity() == SEVERROR ? -1 : 0;
        e->explain(msg);
        delete e;
      }
    }
    if (fd >= 0) close(fd);
  }
  return result;
}

// Receives each file into a temporary and renames it into place, so a broken transfer leaves the
// old destination as it was. Each pass sends a ready flag, takes the data and sends an
// acknowledgement; the loop ends at the first failure.
int MvUserProxy::readFilesFromPipe(string& msg) {
  if (!at_exit_registered) {
    atexit(&MvUserProxy::atExit);
    at_exit_registered = true;
  }
  int result = 1;
  std::string me = progPrefix(prog);
  for (int i = 0; i < dest_file_list.size() && result == 1; ++i) {
    const char* dest = dest_file_list[i].c_str();
    int ack = 1;
    string ack_msg;
    int fd = makeTempFor(dest, 0600, tmp_name, sizeof tmp_name);
    int ready = 1;
    if (fd < 0) {
      int err = errno;
      appendCatalogued(msg, 41, "%s2539-866 Cannot open output file %s (temporary for %s), errno = %ld (%s).\n",
                       me.c_str(), tmp_name, dest, static_cast<long>(err), strerror(err));
      // No file was created. The name was needed for the message above and is cleared so that
      // cleanup does not unlink it.
      tmp_name[0] = '\0';
      ready = 0;
      result = 0;
    } else {
      dprintfx(D_ALWAYS, "%s: Writing temp file %s for dest file %s.\n", prog, tmp_name, dest);
      finishInputRecord();
    }
    if (!sendInt(ready)) {
      dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", prog, dest);
      result = 0;
    } else if (ready) {
      try {
        // Marks the incoming data as an open record, so that the finishInputRecord of the next
        // file skips what remains of it.
        input_open = true;
        PipedNetFile(dest, fd, input_stream, output_stream).receiveFile();
        if (rename(tmp_name, dest) != 0) {
          int err = errno;
          string t;
          dprintfToBuf(t, D_ALWAYS, "%1$s cannot rename %2$s to %3$s. errno = %4$d. (%5$s).\n", prog, tmp_name, dest,
                       err, strerror(err));
          append(msg, t);
          ack_msg = t;
          ack = 0;
          result = 0;
        } else {
          // After the rename nothing is left under the temporary name, and removeTmpFile below
          // finds no work.
          tmp_name[0] = '\0';
        }
      } catch (MvError* e) {
        result = e->severity() == SEVERROR ? -1 : 0;
        e->explain(msg);
        delete e;
      }
    }
    if (fd >= 0) close(fd);
    removeTmpFile();
    // A failed rename is acknowledged with 0 and its text. If the acknowledgement cannot be sent,
    // a success turns into 0, while a -1 stays -1.
    if (!sendInt(ack, ack == 0 ? &ack_msg : nullptr)) {
      dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", prog);
      if (result == 1) result = 0;
    }
  }
  return result;
}

// Copies through a temporary beside the destination, which changes at the final rename and not
// before. Failures are thrown as an MvError pointer that the catcher must delete.
void MvUserProxy::directCopy(const char* source, const char* dest) {
  dprintfx(D_ALWAYS, "%s: Copying source file, %s, to destination file, %s.\n", prog, source, dest);
  char tmp[UP_MAX_DIR + 64] = {};
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    int err = errno;
    throw new MvError(SEVERROR, nullptr, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", prog,
                      source, static_cast<long>(err), strerror(err));
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    throw new MvError(SEVERROR, nullptr, "%1$s is unable to open input file %2$s, errno = %3$ld (%4$s).\n", prog,
                      source, static_cast<long>(err), strerror(err));
  }
  // The permission bits only: no set-id bit is ever copied.
  mode_t mode = st.st_mode & 0777;
  // As initialize cleared the umask, the new file gets exactly these bits: a source with mode
  // 04755 gives 0755.
  int out = makeTempFor(dest, mode, tmp, sizeof tmp);
  if (out < 0) {
    int err = errno;
    close(in);
    throw new MvError(SEVERROR, nullptr,
                      "%1$s is unable to open output file %2$s (temporary for %3$s), errno = %4$ld (%5$s).\n", prog,
                      tmp, dest, static_cast<long>(err), strerror(err));
  }
  // Written into tmp_name too, so that a SIGTERM removes it.
  snprintf(tmp_name, sizeof tmp_name, "%s", tmp);
  // Throws and so does not return: the code after a call to it runs on the path without an error.
  // Both descriptors and the temporary are gone by then.
  auto fail = [&](MvError* e) {
    unlink(tmp);
    tmp_name[0] = '\0';
    close(in);
    close(out);
    throw e;
  };
  dprintfx(D_ALWAYS, "%s: Created temporary file, %s, for initial output.\n", prog, tmp);
  lseek(in, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    // A signal interrupted the read before any data came; nothing is lost by reading again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      fail(new MvError(SEVERROR, nullptr,
                       "%1$s encountered an error trying to read file %2$s, rc = %3$d, errno = %4$ld (%5$s).\n", prog,
                       source, static_cast<int>(n), static_cast<long>(err), strerror(err)));
    }
    if (n == 0) break;
    ssize_t w = ::write(out, buf, static_cast<size_t>(n));
    if (w != n) {
      // A short write sets no errno, so it is reported as a full disk: 1000 of 4096 bytes written
      // gives ENOSPC.
      int err = w < 0 ? errno : ENOSPC;
      fail(new MvError(SEVERROR, nullptr,
                       "%1$s encountered an error trying to write file %2$s (temporary for %3$s), rc = %4$d, errno = "
                       "%5$ld (%6$s).\n",
                       prog, tmp, dest, static_cast<int>(w), static_cast<long>(err), strerror(err)));
    }
  }
  dprintfx(D_ALWAYS, "%s: Renaming temporary file, %s, to destination file, %s.\n", prog, tmp, dest);
  if (rename(tmp, dest) != 0) {
    int err = errno;
    fail(new MvError(SEVERROR, nullptr, "%1$s cannot rename %2$s to %3$s. errno = %4$d.\n", prog, tmp, dest, err));
  }
  tmp_name[0] = '\0';
  close(in);
  close(out);
}

int MvUserProxy::localFileCopy(string& msg) {
  int ns = source_file_list.size(), nd = dest_file_list.size();
  // Files are paired by index, so a mismatch is refused before anything is copied.
  if (ns != nd) {
    appendCatalogued(msg, 39, "%s2539-864 The number of source files %d does not match the number of destination files %d.\n",
                     "", ns, nd);
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    return 0;
  }
  int last_failure = -1;
  for (int i = 0; i < ns; ++i) {
    // Source and destination are the same name, so there is nothing to copy.
    if (source_file_list[i] == dest_file_list[i]) continue;
    try {
      directCopy(source_file_list[i].c_str(), dest_file_list[i].c_str());
    } catch (MvError* e) {
      // The loop goes on after a failure, so 'msg' collects the text of each pair that failed.
      e->explain(msg);
      delete e;
      last_failure = i;
    }
  }
  if (last_failure < 0) return 1;
  for (int i = 0; i <= last_failure; ++i) {
    // Such a pair was not copied, and unlinking its destination would delete the source itself.
    if (source_file_list[i] == dest_file_list[i]) continue;
    unlink(dest_file_list[i].c_str());
  }
  return 0;
}

// Tries each file even after a failure and adds one message per failed unlink. A file that does
// not exist counts as a failure too.
int MvUserProxy::deleteFiles(string& msg) {
  int result = 1;
  for (int i = 0; i < delete_file_list.size(); ++i) {
    const char* name = delete_file_list[i].c_str();
    if (unlink(name) != 0) {
      int err = errno;
      appendCatalogued(msg, 40, "%s2539-865 The unlink of file %s failed, errno=%d [%s].\n", "", name, err,
                       strerror(err));
      result = 0;
    }
  }
  return result;
}

// exit() ends the process; the returns after it matter just when an exit was already under way and
// the call came back.
void MvUserProxy::startThreads() {
  if (up_flags & copy_file_init) {
    string msg;
    becomeUser(msg);
    // Here only when stage two could not be started.
    dprintfx(D_ALWAYS, "%s", msg.c_str());
    if (!sendInt(0, &msg)) dprintfx(D_ALWAYS, "%s: Unable to send not-ready-to-read flag to Schedd.\n", prog);
    exit(UP_EXIT_NOT_USER);
    return;
  }
  // A stage one that succeeds sends nothing, so this 1 is the first answer the schedd gets; the 0
  // with a text above is its counterpart.
  if (!sendInt(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready-to-read flag to Schedd.\n", prog);
    exit(UP_EXIT_READY);
    return;
  }
  if (up_flags & parse) {
    string msg;
    int rc = parseUsersJCF(msg);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: parseUsersJCF failed, rc = %d.\n", prog, rc);
      // A parent sees the low eight bits of the code: -2 arrives as 254.
      exit(rc);
      return;
    }
  }
  int code = UP_EXIT_OK;
  // Parsing may be followed by one file operation in the same run, for instance with "-p" and a
  // closing "-w".
  if (up_flags & (copy_file_read | copy_file_write | delete_files)) {
    string msg;
    int result = 1;
    if (!getFileLists(msg)) {
      // The schedd is told that the lists could not be read.
      code = UP_EXIT_LISTS;
      result = 0;
    } else {
      // Both bits are tested first; otherwise -rw would be taken for a plain send.
      if ((up_flags & copy_file_read) && (up_flags & copy_file_write)) {
        result = localFileCopy(msg);
        if (result < 1) code = UP_EXIT_COPY;
      } else if (up_flags & copy_file_read) {
        result = writeFilesToPipe(msg);
        if (result < 1) code = UP_EXIT_SEND;
      } else if (up_flags & copy_file_write) {
        result = readFilesFromPipe(msg);
        if (result < 1) code = UP_EXIT_RECEIVE;
      } else {
        result = deleteFiles(msg);
        if (result < 1) code = UP_EXIT_DELETE;
      }
    }
    if (result == -1) dprintfx(D_ALWAYS, "%s", msg.c_str());
    // The text goes along with a 0 alone: a 1 needs none, and the text of a -1 was logged just
    // above.
    if (!sendInt(result, result == 0 ? &msg : nullptr))
      dprintfx(D_ALWAYS, "%s: Unable to send acknowledgement to Schedd.\n", prog);
  }
  exit(code);
}

// The ready flag must go out before the file can come in. Returns 1 or 0 and leaves the descriptor
// for the caller to close.
int MvUserProxy::receiveUsersJCF(string& msg, int fd) {
  if (!sendInt(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for file %s.\n", prog, users_jcf);
    return 0;
  }
  int ok = 1;
  try {
    input_open = true;
    PipedNetFile(users_jcf, fd, input_stream, output_stream).receiveFile();
  } catch (MvError* e) {
    dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n", prog, users_jcf, errno);
    e->explain(msg);
    delete e;
    ok = 0;
  }
  // Steps past the rest of the file's record, so that the next read, such as that of the file
  // lists, begins with a new one.
  finishInputRecord();
  return ok;
}

// Keeps two results apart. job_flag goes to the schedd: 1 means the job follows, 2 that the file
// was not received or parsed, 3 that the step count differs. The returned result becomes the exit
// code: 0, -1, -2 when nothing was received, -3 when an answer could not be sent, or the parser's
// own code.
int MvUserProxy::parseUsersJCF(string& msg) {
  errorCode = 1;
  int job_flag = 1;
  int result = 0;
  Job* job = nullptr;
  snprintf(users_jcf, sizeof users_jcf, "/tmp/mv_proxy_UJCF.%d.XXXXXX", static_cast<int>(getpid()));
  int fd = -1;
  if (checkTempDirectory("/tmp") == 0) {
    char* x = users_jcf + strlen(users_jcf) - 6;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      fillUnique(x);
      fd = open(users_jcf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      // As in makeTempFor, a taken name leads to another draw and other errors end the search.
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s: Cannot create a temporary file for the job command file, errno = %d.\n", prog, errno);
    users_jcf[0] = '\0';
  }
  int received = fd >= 0 && receiveUsersJCF(msg, fd);
  if (fd >= 0) close(fd);
  if (!received) {
    job_flag = 2;
    result = -2;
  } else {
    string error;
    int rc = mvparseM(users_jcf, &job, nullptr, nullptr, 210, nullptr, jobid, schedd_host, nullptr, &error, 0,
                      submit_cwd, executable_name, 1);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: %s\n", error.c_str());
      job_flag = 2;
      result = rc;
    } else if (mvparseV(job, nullptr, &error, 0) != 0) {
      dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: Error occurred during the parse verificaion of the job.\n");
      job_flag = 2;
      // The expected count came with -p: a file that yields 3 steps where 2 were announced sends
      // flag 3 and no job.
      result = -1;
    } else if (job->stepList().size() != step_count) {
      dprintfx(D_ALWAYS, "(MUSTER) parseUsersJCF: The job has %d steps, the schedd expected %d.\n",
               job->stepList().size(), step_count);
      job_flag = 3;
      result = -1;
    }
  }
  // The file is needed for parsing alone, so it goes before the answer is sent; the cleared name
  // keeps later cleanup away from it.
  if (users_jcf[0] != '\0' && unlink(users_jcf) != 0)
    dprintfx(D_ALWAYS, "%s: Cannot remove %s, errno = %d.\n", prog, users_jcf, errno);
  users_jcf[0] = '\0';
  // Sent after failures as well, so the schedd is not left waiting for a job.
  if (!sendInt(job_flag)) {
    dprintfx(D_ALWAYS, "%s: Unable to send ready to receive flag to Schedd for job object.\n", prog);
    result = -3;
  } else if (job_flag == 1) {
    // One record: the stream word of the schedd's filter transaction, then
    // the job as an element (its kind, then its items).
    RouteFlag_t word = (static_cast<unsigned>(filter_tx_code) & 0xFFFFFFu) | 0x82000000u;
    // The top byte becomes 0x82 and the code keeps its low 24 bits: code 5 gives 0x82000005. The
    // word is set on the stream before the job is encoded and also sent ahead of it, so the reader
    // learns which flag the items were written under.
    output_stream->setRouteFlag(word);
    output_stream->encode();
    unsigned w = word;
    Element* e = job;
    int ok = output_stream->route(w) && output_stream->route(e) && output_stream->endofrecord(TRUE);
    errorCode = errorCode && ok;
    if (!ok) {
      dprintfx(D_ALWAYS, "%s: Unable to send the job object to Schedd.\n", prog);
      result = -3;
    }
  }
  // The parser may hand out a job even when a later check rejects it, so the reference is released
  // on those paths too; null means that no job was made.
  if (job != nullptr) job->rel_ref("MvUserProxy::parseUsersJCF");
  return result;
}
