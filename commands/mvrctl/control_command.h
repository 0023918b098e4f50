// The command side of a control request: the node's configuration and
// who runs the command, the checks of the caller's rights and of class
// names, transaction 71 (ControlCmd) to the master or schedd of a host,
// the hosts of the cluster, and the programs the control command runs
// (always from an argument vector, never through a shell of ours).
// One object per command; single-threaded.
#ifndef MORV_COMMANDS_MVRCTL_CONTROL_COMMAND_H
#define MORV_COMMANDS_MVRCTL_CONTROL_COMMAND_H

#include <memory>
#include <string>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/config/master_config.h"

class CtlParms;
class MvError;
class MvMachine;

// The daemon a request goes to.
enum MV_Daemon { MV_SCHEDD = 1, MV_MASTER = 3 };

class ControlCommand {
 public:
  // Reads the master configuration file and the configuration it names:
  // from the node's configuration segment when it holds one, else from the
  // configuration files or the configuration database. Throws an
  // MvError* when it cannot; the caller explains and deletes it.
  explicit ControlCommand(const char* program);
  ~ControlCommand();

  // 0 when the command may run: -1 no configuration data, -2 no MORV_ADMIN
  // value, -3 the caller is not an administrator, -8 the master
  // configuration file is missing (fileNotFound() names it).
  int verifyConfig();
  const std::string& fileNotFound() const { return missing_file_; }

  // Checks the class names of a class request: 1 when every name is a
  // class of the configuration, 0 (with a message) when one is not. 'flag'
  // and 'hosts' say where the request goes; the classes are the cluster's,
  // so they do not change the check.
  int verifyClasses(CtlParms& parms, int flag, const std::vector<std::string>& hosts);

  // Sends transaction 71 with 'parms' to the daemon of 'daemon' on 'host'
  // and reads the answer into transactionReturnCode (0 done, -3 the caller
  // is not permitted, else failed). Non-zero when the exchange completed.
  int sendTransaction(CtlParms& parms, MV_Daemon daemon, const std::string& host);

  // A connection to the daemon of 'daemon' on 'host' (its configured
  // address and port), with the request deadline set; -1 when it cannot be
  // made or the host would read as an option.
  int connectToDaemon(MV_Daemon daemon, const std::string& host);
  // The user running the command.
  const std::string& userName() const { return user_; }

  // The machines of the cluster as the resource manager knows them.
  // Negative when it cannot be asked.
  int getClusterMachineNamesFromResd(std::vector<std::string>* hosts);
  // The hosts registered in the configuration database; their number, or
  // -1 when the database cannot be read.
  int getRegisteredHostNames(std::vector<std::string>* hosts);

  // This host's official name: MORV_LOCAL_HOST (honoured unless the
  // program runs set-user-id for another user) or the host name.
  const std::string& officialHostname() const { return local_host_; }
  // The configured machine of a name, alias or address, or null.
  const ConfigStanza* machine(const std::string& name) const;
  // 0 when the names denote the same machine of the configuration (or are
  // equal), non-zero otherwise.
  int nameCompare(const std::string& a, const std::string& b) const;
  // The name as the configuration knows it ("nodeA" for an alias of it).
  std::string formFullHostname(const std::string& host) const;

  // This host's machine object (officialHostname()), made in the
  // process's machine table when missing; the command holds a reference.
  MvMachine* localMachine();
  // For a reconfiguration: when MACHINE_AUTHENTICATE is on and this host's
  // name is not in the cluster's machine list, the local machine object's
  // configuration count becomes 0. Non-zero when it was set.
  int resetLocalConfigCount();

  const ConfigData* config() const { return config_.get(); }
  const MasterConfigData& masterConfig() const { return master_; }
  std::string setting(const char* keyword) const;
  bool settingIsTrue(const char* keyword) const;

  std::string masterExecutable;
  int transactionReturnCode = 0;

 private:
  std::string program_;
  std::string user_;
  std::string local_host_;
  std::string missing_file_;
  MasterConfigData master_;
  std::unique_ptr<ConfigData> config_;
  MvMachine* local_machine_ = nullptr;
};

// Runs 'argv[0]' (an absolute path) with 'argv' as a child process, with
// descriptors 3 and above closed, and waits for it. -1 when it could not
// be started, otherwise its exit status (128 + the signal when it was
// killed).
int runProgram(const std::vector<std::string>& argv);

// 'word' as one word for a remote shell's command line: unchanged when it
// holds only characters no shell treats specially, otherwise in single
// quotes (a single quote inside written as '\'').
std::string quoteForRemoteShell(const std::string& word);

#endif  // MORV_COMMANDS_MVRCTL_CONTROL_COMMAND_H
