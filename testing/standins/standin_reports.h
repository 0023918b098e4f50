// Stand-ins for the programs that report to the resource manager: a schedd
// (19), a startd (20) and an external scheduler that registers (202). Each
// call opens one connection from the loopback address of the simulated
// host, sends its request the way the real program does and closes.
#ifndef MORV_TESTING_STANDINS_STANDIN_REPORTS_H
#define MORV_TESTING_STANDINS_STANDIN_REPORTS_H

#include <ctime>
#include <string>
#include <vector>

#include "lib/sdo/net_record_stream.h"

class Job;
class RmEvent;

// A job as a job manager reports it in a job event: id "<schedd>.<number>"
// run by 'schedd', submitted from 'schedd' by 'owner' (Unix group
// "staff") at 'queued', one step "<id>.<i>" of class 'step_class' per entry
// of 'states' (Step::state_code values); the running steps are assigned to
// 'running_on' when it is not empty. The caller holds the one reference.
Job* standInJob(const std::string& schedd, int number, const std::string& owner, const std::string& step_class,
                time_t queued, const std::vector<int>& states, const std::string& running_on = std::string());

// A TCP stream from 'from' to 'to':'port', from a privileged port as a
// daemon connects; the descriptor, or -1.
int connectFrom(const std::string& from, const std::string& to, int port);
// The same from an ordinary port, as any user's program may connect.
int connectFromAnyPort(const std::string& from, const std::string& to, int port);
// A Unix-domain stream to 'path'; the descriptor, or -1.
int connectUnix(const std::string& path);

// Sends a report as the daemon of a host does, its header carrying the
// protocol version the daemon speaks.
struct Reporter {
  std::string from;      // loopback address of the simulated host
  std::string name;      // its machine name
  int port = 0;          // the resource manager's stream port
  std::string to = "127.0.0.1";  // its address (one of its host's own under a master)
  int version = MV_PROTOCOL_VERSION;  // protocol version in the header
  // Whether a schedd report (19) says its schedd is a public one.
  int public_schedd = 0;
  // What a startd report (20) gives besides its state.
  int startd_up_time = 1000;             // the startd's start time
  int cpus = 0;                          // processors
  long long real_memory = 0;             // megabytes
  long long total_real_memory = 0;       // megabytes, large pages included
  long long swap_space = -1;             // kilobytes, sent with the group instance
  std::vector<std::string> adapters;     // adapter names, each on the host's address
  // An energy-aware startd's figures: its flag, current frequency (Hz),
  // supported frequencies, and its group's power policy (instance).
  int energy_aware = 0;
  int power_frequency = 0;
  std::vector<int> supported_freqs;
  std::string power_policy;

  // 19: the schedd's machine object with 'schedd_state' (0 running, 7 down).
  bool scheddInfo(int schedd_state) const;
  // 20: the startd's machine object with 'startd_state' ("Idle", "Down").
  bool startdInfo(const std::string& startd_state) const;
  // 203 as a job manager sends it: the event's object kind, then its
  // record. The ack (0 taken, -1 refused), or -100 when no answer came.
  int jobEvent(RmEvent* event) const;
  // Whether the daemon closed the connection without reading a request.
  bool refused() const;
};

// 202 over the Unix-domain socket 'path': 'user' registers (op 0) or
// unregisters (op 1) scheduler 'id' reachable at 'host':'port'. The ack
// (0 done), or -100 when no answer came.
int registerScheduler(const std::string& path, const std::string& user, const std::string& id,
                      const std::string& host, int port, int op = 0);
// The same request over TCP from 'from' to the stream port.
int registerSchedulerTcp(const std::string& from, int rm_port, const std::string& user, const std::string& id,
                         const std::string& host, int port);

// 31 over the Unix-domain socket 'path' as 'user', every job: one text per
// job, "<job id>:<step id>,<step id>...". 'ending' receives the reply's
// ending integer (-100 when the reply was cut short).
std::vector<std::string> queryJobs(const std::string& path, const std::string& user, int* ending);

#endif  // MORV_TESTING_STANDINS_STANDIN_REPORTS_H
