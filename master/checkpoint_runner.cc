/*
 * Carries out an order to checkpoint a job step. do_command() accepts it only from the local
 * startd, decodes and checks its parameters, and then either signals a tool already running for
 * the step or announces the start and launches a thread. That thread goes through runCkptProcess()
 * to runCheckpointTool(), which runs the tool as the job's owner, gathers its output and queues
 * the result to the schedd. Transactions, update records and tool processes are reference counted,
 * and the reference taken for the thread keeps the parameters alive while the tool runs.
 */
#include "master/checkpoint_runner.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/fwork/machine.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "master/master.h"

namespace {

const char kToolName[] = "mv_vkcr-checkpoint";
const char kThreadName[] = "MasterCkptOrderInboundTransaction::ckptProcessThread";
const char kSourceFile[] = "master/MasterCommands";

// Puts 'tx' on 'm''s startd or schedd queue through 'host'; released at
// once when there is no machine.
void queueUpdate(UserToolHost& host, Machine* m, bool startd, CkptUpdateOutboundTransaction* tx) {
  tx->origin(MV_XactMaster);
  tx->destination(startd ? MV_XactStartd : MV_XactSchedd);
  // Covers the time until the queue has the transaction; the rel_ref() below gives it up whether
  // or not anything was queued.
  tx->get_ref();
  if (m != nullptr) {
    if (startd) {
      host.queueStartd(m, tx);
    } else {
      host.queueSchedd(m, tx);
    }
  }
  tx->rel_ref();
}

int32_t now32() { return static_cast<int32_t>(time(nullptr)); }

// The 2512-753 text of a bad order.
string internalError(const string& step, const char* what, int line) {
  string text;
  dprintfToBuf(text, D_ALWAYS | D_CATALOG, 6, 44,
               "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
               "Line: %5$d).\n",
               dprintf_command(), step.c_str(), what, kSourceFile, line);
  return text;
}

// Either uid 0 or the name "root" is enough. A null pointer or another kind of Context gives
// false, so the caller has to rule those out first.
bool isRootCredential(Context* c) {
  Credential* cred = dynamic_cast<Credential*>(c);
  return cred != nullptr && (cred->uid() == 0 || strcmp(cred->uname(), "root") == 0);
}

}  // namespace

// Gives the tag of the checkpoint to keep, the newer of ckpt_0 and ckpt_1; runCheckpointTool()
// writes to the other. With neither file, or ckpt_0 alone, the answer is 0 and the next file is
// ckpt_1. A stat() that fails for whatever reason counts as a missing file.
int getVelkorCkptTag(const string& dir) {
  struct stat s0, s1;
  bool has0 = stat((std::string(dir.c_str()) + "/ckpt_0").c_str(), &s0) == 0;
  bool has1 = stat((std::string(dir.c_str()) + "/ckpt_1").c_str(), &s1) == 0;
  if (!has1) return 0;
  if (!has0) return 1;
  // Both there: replace the older.
  if (s1.st_mtim.tv_sec != s0.st_mtim.tv_sec) return s1.st_mtim.tv_sec > s0.st_mtim.tv_sec ? 1 : 0;
  // Within the same second the nanoseconds decide; a full tie gives 0, so ckpt_1 is the one
  // replaced.
  return s1.st_mtim.tv_nsec > s0.st_mtim.tv_nsec ? 1 : 0;
}

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(MvStream& s, Machine* p)
    : CkptOrderInboundTransaction(s, p) {}

// A host already set on the transaction wins over the master's. The result can be null, which the
// callers check.
UserToolHost* MasterCkptOrderInboundTransaction::toolHost() {
  if (host != nullptr) return host;
  Master* m = Master::of(*this);
  return m != nullptr ? &m->toolHost() : nullptr;
}

int MasterCkptOrderInboundTransaction::receiveData() {
  stream->decode();
  Element* e = &_ckpt_parms;
  // The decoder may leave another object in 'e', so success also requires that _ckpt_parms itself
  // was filled.
  if (!Element::route_decode(*stream, e) || e != &_ckpt_parms) return -1;
  stream->skiprecord();
  // Overwrites whatever name the message carried with that of the connection's peer, so the
  // machine lookup in do_command() goes by who really sent the order.
  if (peer != nullptr) _ckpt_parms.requestingMachine(peer->getName());
  return 0;
}

void MasterCkptOrderInboundTransaction::do_command() {
  CkptUpdateData* start = new CkptUpdateData();
  // Each way out of this function gives this reference back under the same tag.
  start->get_ref("CkptOrder");
  dprintfx(D_CKPT, "CKPT: Received CkptOrder.\n");
  dprintfx(D_TRANSACTION, "@@@ CkptOrder\n");
  UserToolHost* h = toolHost();
  // Only the startd of this node orders checkpoints (a daemon's
  // connection is what the command table lets through).
  if (h == nullptr || peer == nullptr || peer != h->localMachine()) {
    dprintfx(D_ALWAYS, "CKPT: CkptOrder from %s refused: only the local startd may order a checkpoint.\n",
             peerName());
    start->rel_ref("CkptOrder");
    return;
  }

  // Stays empty as long as the order is good; each check below runs only while it is, and the
  // first failure supplies the text.
  string error;
  string step("<unknown>");
  if (receiveData() != 0) {
    streamStatus = 0;
    error = internalError(step, "Unable to receive CkptParms object.", __LINE__);
  } else if (_ckpt_parms.stepId().length() == 0) {
    error = internalError(step, "Unable to receive job step id.", __LINE__);
  } else {
    step = _ckpt_parms.stepId();
    // Looked up ahead of the job id and the schedd, because a failure in those checks is reported
    // to this machine.
    if ((_startd_machine = h->machineNamed(_ckpt_parms.requestingMachine())) == nullptr) {
      error = internalError(step, "Unable to receive requesting machine.", __LINE__);
    } else if (_ckpt_parms.velkorJobID().length() == 0) {
      error = internalError(step, "Unable to receive VelKor jobid.", __LINE__);
    } else if ((_schedd_machine = h->machineNamed(_ckpt_parms.scheddHost())) == nullptr) {
      error = internalError(step, "Unable to receive name of job manager machine.", __LINE__);
    }
  }
  if (error.length() == 0) {
    dprintfx(D_ALWAYS, "CKPT: CkptOrder: step=%s, startd=%s schedd=%s.\n", step.c_str(),
             _startd_machine->getName().c_str(), _schedd_machine->getName().c_str());
  }
  // A faulty abort order sends no update: it skips both the start and the start-failure report, as
  // there was no checkpoint to start.
  bool abort_order = _ckpt_parms.ckptType() == CKPT_ABORT;
  if (error.length() == 0 && abort_order) {
    bool soft = _ckpt_parms.softLimitExceeded() != 0;
    h->userProcesses().withTool(step, [&](MasterUserVkcrCheckpointProcess& p) {
      dprintfx(D_ALWAYS, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step.c_str(),
               static_cast<int>(p.getpid()));
      // Set before the signal, so the thread waiting for the tool finds it once the SIGINT has
      // ended the run and can report the soft limit as the cause.
      if (soft) p.soft_limit_exceeded = true;
      // The master runs as root; the tool is signalled as such.
      p.kill(SIGINT);
    });
    start->rel_ref("CkptOrder");
    return;
  }
  // What reaches the tool's argument vector and identity.
  if (error.length() == 0) {
    // The cast is tested as well as the pointer, since runCheckpointTool() makes the same cast and
    // hands its result to the process object.
    if (_ckpt_parms.credential() == nullptr || dynamic_cast<Credential*>(_ckpt_parms.credential()) == nullptr) {
      error = internalError(step, "Unable to receive credentials of the job's owner.", __LINE__);
    } else if (isRootCredential(_ckpt_parms.credential())) {
      error = internalError(step, "A checkpoint tool never runs with a root credential.", __LINE__);
    } else if (!safeToolArgument(_ckpt_parms.velkorJobID()) || !safeToolArgument(_ckpt_parms.ckptDir())) {
      // Both values end up in the tool's arguments, where a leading "-" would read as an option.
      error = internalError(step, "A VelKor jobid or checkpoint directory may not begin with \"-\".", __LINE__);
    }
  }
  if (error.length() == 0) {
    // Taken once, so the start announcement and the final status carry the same start time.
    _ckpt_start_time = time(nullptr);
    start->event = CKPT_START;
    start->step_id = step;
    start->start_time = static_cast<int32_t>(_ckpt_start_time);
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n", start->eventName(),
             _startd_machine->getName().c_str());
    // Queued before the thread exists, so the announcement is in its queue before the tool can
    // have run.
    queueUpdate(*h, _startd_machine, true, new CkptUpdateOutboundTransaction(start, -1));
    // This reference belongs to the thread, which drops it when it is done. If the thread can't be
    // started, the failure branch below drops it instead.
    int n = get_ref();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(this), n);
    // Counted before the thread starts, because the thread's own runnerEnded() could otherwise
    // come first.
    h->userProcesses().runnerStarted();
    int rc = Thread::start(&MasterCkptOrderInboundTransaction::ckptProcessThread, this, 0, kThreadName);
    // The thread never ran, so this branch does its closing work: it ends the runner count,
    // reports the outcome and drops the reference.
    if (rc < 0) {
      h->userProcesses().runnerEnded();
      if (rc == -99) dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", kThreadName, rc);
      // The checkpoint was announced as started: its end is reported too.
      CkptUpdateData* end = new CkptUpdateData();
      end->get_ref("CkptOrder");
      end->event = CKPT_STATUS;
      end->step_id = step;
      end->start_time = static_cast<int32_t>(_ckpt_start_time);
      end->end_time = now32();
      // No tool ran, so there is no exit code to pass on.
      end->return_code = -1;
      string text;
      dprintfToBuf(text, D_ALWAYS, "%s: Cannot start the thread that runs %s for job step %s.\n", dprintf_command(),
                   kToolName, step.c_str());
      end->ckptErrmsg(text);
      dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Schedd on %s.\n", end->eventName(),
               _schedd_machine->getName().c_str());
      queueUpdate(*h, _schedd_machine, false, new CkptUpdateOutboundTransaction(end, 3));
      end->rel_ref("CkptOrder");
      rel_ref();
    }
  } else if (!abort_order) {
    // Without a step id the update would name no step, and without a startd machine it would have
    // no receiver, so the error is only logged.
    if (_ckpt_parms.stepId().length() == 0 || _startd_machine == nullptr) {
      dprintfx(D_ALWAYS, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", error.c_str());
    } else {
      start->event = CKPT_START_FAIL;
      start->step_id = step;
      start->ckptErrmsg(error);
      queueUpdate(*h, _startd_machine, true, new CkptUpdateOutboundTransaction(start, -1));
      dprintfx(D_ALWAYS, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
               start->eventName(), _startd_machine->getName().c_str(), start->error_message.c_str());
    }
  }
  start->rel_ref("CkptOrder");
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* self) {
  MasterCkptOrderInboundTransaction* tx = static_cast<MasterCkptOrderInboundTransaction*>(self);
  tx->runCkptProcess();
  // Fetched while the transaction is still held: after rel_ref() it may be gone, yet runnerEnded()
  // has to come last. For the same reason the log line works out the lowered count beforehand.
  UserToolHost* h = tx->toolHost();
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
           static_cast<void*>(tx), tx->display_ref() - 1);
  tx->rel_ref();
  if (h != nullptr) h->userProcesses().runnerEnded();
}

void MasterCkptOrderInboundTransaction::runCkptProcess() {
  UserToolHost* h = toolHost();
  if (h != nullptr) runCheckpointTool(*h, _ckpt_parms, _ckpt_start_time, _schedd_machine);
}

// Runs the tool for one step and blocks the calling thread until it has ended. One CKPT_STATUS
// update is made whatever the outcome, even when the tool could not be started. With a null
// 'schedd' that update is released unsent. 'parms' must stay alive throughout, as 'step' refers
// into it.
void runCheckpointTool(UserToolHost& host, VelkorCkptParms& parms, time_t start, Machine* schedd) {
  const string& step = parms.stepId();
  // The tag names the file to keep, so it is flipped here. If ckpt_0 dates from second 100 and
  // ckpt_1 from second 160, the tag is 1 and the tool writes ckpt_0, leaving the newer checkpoint
  // intact should this run fail.
  std::string file = std::string(parms.ckptDir().c_str()) + "/ckpt_" + (getVelkorCkptTag(parms.ckptDir()) == 0 ? "1" : "0");
  std::string path = host.toolDirectory() + "/" + kToolName;
  std::vector<std::string> argv = {path, parms.velkorJobID().c_str(), file};
  // The test lists the two exceptions, so a checkpoint type added later would get "-k" as well.
  if (parms.ckptType() != CKPT_NONE && parms.ckptType() != CKPT_AND_CONTINUE) argv.push_back("-k");
  std::string joined;
  // Only for the log line; the process receives the separate arguments.
  for (const std::string& a : argv) joined += (joined.empty() ? "" : " ") + a;
  dprintfx(D_CKPT, "CKPT: Invoking \"%s\".\n", joined.c_str());

  CkptUpdateData* end = new CkptUpdateData();
  end->get_ref("runCkptProcess");
  end->event = CKPT_STATUS;
  end->step_id = step;
  end->start_time = static_cast<int32_t>(start);

  MasterUserVkcrCheckpointProcess* p = new MasterUserVkcrCheckpointProcess(
      dynamic_cast<Credential*>(parms.credential()), string(kToolName), step);
  // Held until the rel_ref() near the end, so 'p' stays usable after it has been taken out of
  // userProcesses().
  p->get_ref("runCkptProcess");
  p->setCheckpointLogDir(host.logDirectory());
  int fds[3];
  int rc = p->open(nullptr, fds, path.c_str(), argv);
  if (rc == 0) {
    // From here on an abort order for this step can reach the tool through withTool().
    host.userProcesses().add(p);
    ::close(fds[0]);
    fds[0] = -1;
    std::string collected;
    const std::string where = std::string("/") + kToolName;
    // Both pipes are read before wait(): a tool that filled a pipe nobody empties would block, and
    // wait() with it. Standard output only goes to the log, while standard error is also collected
    // for the update.
    bool read_all = readToolOutput(
        fds[1], fds[2], step.c_str(), where.c_str(),
        [&](const std::string& text) {
          dprintfx(D_CKPT, "%s: %s stdout messages:\n%s", step.c_str(), where.c_str(), text.c_str());
        },
        [&](const std::string& text) {
          dprintfx(D_CKPT, "%s: %s stderr messages: %s", step.c_str(), where.c_str(), text.c_str());
          collected += text;
        });
    if (!read_all) {
      // Nobody reads any more: a tool that still writes must not block.
      ::close(fds[1]);
      ::close(fds[2]);
      // Marks them closed, so the loop further down does not close the same numbers again; another
      // thread could have been given them by then.
      fds[1] = fds[2] = -1;
    }
    int status = p->wait();
    // Read after wait(), so a flag set by an abort order during the run is seen.
    bool soft = p->soft_limit_exceeded;
    host.userProcesses().remove(p, "runCkptProcess");
    end->end_time = now32();
    // An exit code and a signal exclude each other. A tool killed by SIGINT gives exit_code 0 and
    // sig 2, so the signal has to be tested first or the run would look like a success.
    int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    dprintfx(D_CKPT, "CKPT: mv_vkcr-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", exit_code, sig,
             WIFSIGNALED(status) && WCOREDUMP(status) ? 128 : 0);
    if (sig != 0) {
      string text;
      dprintfToBuf(text, D_ALWAYS | D_CATALOG, 6, 16,
                   "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                   "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                   dprintf_command(), exit_code, sig);
      end->ckptErrmsg(text);
      end->return_code = -1;
    } else {
      // Exit code 1 counts as the soft limit only if an abort order set the flag; the limit text
      // then takes the place of the tool's own messages. In other cases the collected standard
      // error is sent, even for exit code 0.
      if (exit_code == 1 && soft) {
        string text;
        MvLimit& l = parms.ckptTimeLimit();
        dprintfToBuf(text, D_ALWAYS | D_CATALOG, 21, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     dprintf_command(), l.name().c_str(), static_cast<long long>(l.soft()),
                     static_cast<long long>(l.hard()));
        end->ckptErrmsg(text);
      } else {
        end->ckptErrmsg(string(collected.c_str()));
      }
      end->return_code = exit_code;
    }
    // Starts at 1 because fds[0] was closed right after the start.
    for (int i = 1; i < 3; ++i) {
      if (fds[i] >= 0) ::close(fds[i]);
    }
  } else {
    // Saved before anything else, as the calls that follow may change errno.
    int e = errno;
    end->return_code = rc;
    end->end_time = now32();
    string text;
    char buf[128];
    dprintfToBuf(text, D_ALWAYS | D_CATALOG, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                 dprintf_command(), kToolName, static_cast<long>(e), strerror_r(e, buf, sizeof buf));
    // The strerror_r() form used above returns the text, which may or may not lie in 'buf', so the
    // returned pointer is what gets printed.
    end->ckptErrmsg(text);
  }
  p->rel_ref("runCkptProcess");
  // Guards only the log line, which needs the machine's name; queueUpdate() copes with a null
  // machine itself.
  if (schedd != nullptr) {
    dprintfx(D_CKPT, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Schedd on %s.\n", end->eventName(),
             schedd->getName().c_str());
  }
  queueUpdate(host, schedd, false, new CkptUpdateOutboundTransaction(end, 3));
  end->rel_ref("runCkptProcess");
}
