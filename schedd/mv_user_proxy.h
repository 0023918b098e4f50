// mvuserproxy: file work for the schedd with the identity of a job's owner.
// Two stages in one process tree: stage one (-i) reads the user's
// credentials from the pipe, becomes the user and replaces itself with
// stage two (-f), which announces itself ready and receives and parses the
// job command file (-p), sends files (-r), receives them (-w), copies them
// locally (-rw) or deletes them (-d). The schedd speaks to it only over
// descriptors 0 (schedd to proxy) and 1 (proxy to schedd), as two XDR
// record streams; the protocol is in doc/proxies.md. One thread.
#ifndef MORV_SCHEDD_MV_USER_PROXY_H
#define MORV_SCHEDD_MV_USER_PROXY_H

#include <limits.h>
#include <sys/types.h>

#include "lib/fwork/net_process.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

class MvStream;

enum copyfile_flag_bits {
  copy_file_init = 1,
  copy_file_function = 2,
  copy_file_read = 4,
  copy_file_write = 8,
  delete_files = 16,
  parse = 32,
};

// Exit codes the schedd reads.
enum UserProxyExit {
  UP_EXIT_OK = 0,
  UP_EXIT_NOT_USER = 1,
  UP_EXIT_USAGE = 2,
  UP_EXIT_READY = 4,
  UP_EXIT_LISTS = 8,
  UP_EXIT_COPY = 10,
  UP_EXIT_SEND = 12,
  UP_EXIT_RECEIVE = 14,
  UP_EXIT_SIGTERM = 15,
  UP_EXIT_DELETE = 16,
};

// Longest text field of -p, and longest directory a temporary file is made in.
enum { UP_MAX_FIELD = 1023, UP_MAX_DIR = 10240 };

class MvUserProxy : public MvSingleNetProcess {
 public:
  MvUserProxy();
  ~MvUserProxy() override;

  static MvUserProxy* theMvUserProxy;

  void startThreads() override;
  // Acts once: the first call removes the temporary files and ends the
  // process with 'code'; later calls return at once.
  void exit(int code) override;
  int initialize(int argc, char** argv) override;
  int config() override;
  void set_sigs() override;
  void usage() override;
  const char* myName() override { return "mvuserproxy"; }
  int do_init_params() override;

  int becomeUser(string& msg);
  int parseUsersJCF(string& msg);
  int receiveUsersJCF(string& msg, int fd);
  int getFileLists(string& msg);
  int writeFilesToPipe(string& msg);
  int readFilesFromPipe(string& msg);
  int localFileCopy(string& msg);
  void directCopy(const char* source, const char* dest);
  int deleteFiles(string& msg);
  void initStdIO();
  // Removes the temporary files still named; safe in a signal handler.
  void removeTmpFile();
  static void atExit();
  static void sigtermSignalHandler(int sig);

  // The argument vector of stage two as stage one builds it: path, "-f",
  // the option text (one argument).
  std::string stageTwoOptionText() const;

  int errorCode = 1;
  int up_flags = 0;
  char tmp_name[UP_MAX_DIR + 64] = {};   // temporary file being received; empty when none
  char users_jcf[PATH_MAX] = {};          // temporary copy of the job command file
  char schedd_host[UP_MAX_FIELD + 1] = {};
  char submit_cwd[UP_MAX_FIELD + 1] = {};
  char executable_name[UP_MAX_FIELD + 1] = {};
  int jobid = 0;
  int step_count = 0;
  int filter_tx_code = 0;
  volatile int exit_status = 0;
  Vector<string> source_file_list{0, 5};
  Vector<string> dest_file_list{0, 5};
  Vector<string> delete_file_list{0, 5};
  MvStream* input_stream = nullptr;
  MvStream* output_stream = nullptr;

 private:
  // Writes one int record (and the message when 'with_msg'); 0 on failure.
  int sendInt(int v, const string* msg = nullptr);
  // Skips what is left of the current input record.
  void finishInputRecord();
  // The temporary name for 'dest' in its directory, created exclusively
  // with mode 'mode'; the open descriptor, or -1 with errno set.
  int makeTempFor(const char* dest, mode_t mode, char* name, size_t size);
  [[noreturn]] void usageExit();

  const char* prog = "mvuserproxy";
  string bin_dir{"/usr/bin"};
  string proxy_debug;
  bool at_exit_registered = false;
  bool input_open = false;  // a record has been begun and not finished
};

// Whether 'dir' may hold a temporary file of this process: a directory
// owned by the process's user or by root that others cannot write to,
// unless it has the sticky bit. 0 when it may, else an errno value.
int checkTempDirectory(const char* dir);

#endif  // MORV_SCHEDD_MV_USER_PROXY_H
