/*
 * Runs the tools that migrate or resume a job step and reports the outcome to the job manager that
 * gave the order. An order is checked in do_command and handed to a thread of its own, where
 * runMigrationTool starts the tool, reads its output, waits for its end and sends updates through
 * sendMigrateUpdate. The host's process list is the shared state: a tool is entered before it
 * starts, abort orders and verifications find it there by step, and the update that reports its
 * pause or end takes it off. The list also counts the runner threads, which the master waits for
 * when it stops.
 */
#include "master/migration_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/fwork/machine.h"
#include "lib/sdo/element.h"
#include "lib/sdo/mv_stream.h"
#include "lib/thread/thread.h"
#include "lib/util/dprintf.h"
#include "master/master.h"

namespace {

const char kThreadName[] = "MasterMigrateOrderInboundTransaction::migrateProcessThread";
// Divides the migrate tool's standard output: text before it is messages, text from it on is the
// status.
const char kMarker[] = "$$mv_vkcr-migrate:";
const char kListLabel[] = "virtual MasterMigrateUpdateOutboundTransaction::~MasterMigrateUpdateOutboundTransaction()";

typedef MigrateUpdateData MUD;

// A new update of 'event', with one reference for the caller.
MigrateUpdateData* newUpdate(int event, int rc) {
  MigrateUpdateData* d = new MigrateUpdateData();
  d->get_ref("migration");
  d->event = event;
  d->return_code = rc;
  return d;
}

// Sends an end update with 'rc' and 'message' for the run of 'tool'.
void sendEnd(UserToolHost& host, MigrateParms& parms, int rc, const string& message, MasterUserProcess* tool) {
  // 'tool' is null when the order never got as far as a process; the update then has no list entry
  // to remove.
  MigrateUpdateData* d = newUpdate(MUD::MIGRATE_END, rc);
  d->migrateMsg(message);
  sendMigrateUpdate(host, parms, d, tool);
  d->rel_ref("migration");
}

string vacatedText(const string& step, bool job_step) {
  string text;
  if (job_step) {
    dprintfToBuf(text, D_ALWAYS | D_CATALOG, 6, 36,
                 "%1$s: 2512-768 Job step %2$s was vacated by Morvane because the job step could not be resumed "
                 "after migration.\n",
                 dprintf_command(), step.c_str());
  } else {
    dprintfToBuf(text, D_ALWAYS | D_CATALOG, 6, 36,
                 "%1$s: 2512-768 Step %2$s was vacated by Morvane because the job step could not be resumed after "
                 "migration.\n",
                 dprintf_command(), step.c_str());
  }
  return text;
}

bool isRootCredential(Context* c) {
  Credential* cred = dynamic_cast<Credential*>(c);
  // Either sign is enough: uid 0 under another name, or the name root with another uid.
  return cred != nullptr && (cred->uid() == 0 || strcmp(cred->uname(), "root") == 0);
}

// Why the order may not reach a tool; empty when it may.
std::string refusal(MigrateParms& p) {
  // Must precede the root test, which answers false for a missing credential and would let such an
  // order pass.
  if (dynamic_cast<Credential*>(p.credential()) == nullptr) return "the order carries no credential of the job's owner";
  if (isRootCredential(p.credential())) return "a migration tool never runs with a root credential";
  if (p.velkorJobId().length() == 0) return "the order carries no VelKor job id";
  if (!safeToolArgument(p.velkorJobId())) return "a VelKor job id may not begin with \"-\"";
  // Hosts become bare arguments between -F, -T and -j, so a host named "-T" would be read as the
  // option and end the source list early.
  for (Vector<string>* list : {&p.fromHostList(), &p.toHostList()}) {
    for (int i = 0; i < list->size(); ++i) {
      if ((*list)[i].length() == 0 || !safeToolArgument((*list)[i])) return "a host name may not be empty or begin with \"-\"";
    }
  }
  return std::string();
}

}  // namespace

// --- updates -----------------------------------------------------------------

int MasterMigrateUpdateData::processMigrateVerify(Step*) {
  // The empty callback is there because only the answer matters, whether a tool for the step is
  // listed. Without a list or a tool the ack becomes 0; otherwise it keeps its value.
  if (tools == nullptr || !tools->withTool(step_id, [](MasterUserVkcrCheckpointProcess&) {})) ack = 0;
  return 0;
}

MasterMigrateUpdateOutboundTransaction::MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* d,
                                                                               UserProcessList* list,
                                                                               MasterUserProcess* t)
    : MigrateUpdateOutboundTransaction(d, 3), tools(list), tool(t) {
  origin(MV_XactMaster);
  destination(MV_XactSchedd);
  // The destructor still needs the tool, which may by then have been released by the thread that
  // ran it.
  if (tool != nullptr) tool->get_ref("MasterMigrateUpdateOutboundTransaction");
}

MasterMigrateUpdateOutboundTransaction::~MasterMigrateUpdateOutboundTransaction() {
  // The entry is removed here and not when the update is queued, so the step's tool stays listed
  // until the update is done with. Progress messages leave the list alone.
  MigrateUpdateData* d = data();
  if (tool != nullptr) {
    // The run's own entry: a tool of another run of the step stays listed.
    if (d != nullptr && (d->event == MUD::MIGRATE_PAUSED || d->event == MUD::MIGRATE_END) && tools != nullptr)
      tools->remove(tool, kListLabel);
    tool->rel_ref("MasterMigrateUpdateOutboundTransaction");
  }
}

void sendMigrateUpdate(UserToolHost& host, MigrateParms& parms, MigrateUpdateData* data, MasterUserProcess* tool) {
  MasterMigrateUpdateOutboundTransaction* tx =
      new MasterMigrateUpdateOutboundTransaction(data, &host.userProcesses(), tool);
  // Covers the path where no machine is found: nothing else holds the transaction then, and the
  // release at the end destroys it, which also takes a finished tool off the list.
  tx->get_ref();
  // Filled in before queueing, because the update may be sent from another thread as soon as it is
  // queued.
  data->step_id = parms.stepId();
  data->origin = UPDATE_FROM_MASTER;
  Machine* m = host.machineNamed(parms.requestingMachine());
  if (m == nullptr) {
    dprintfx(D_ALWAYS,
             "%s Unable to send migrate update transaction to job manger on %s, machine object not found.\n",
             parms.stepId().c_str(), parms.requestingMachine().c_str());
  } else {
    host.queueSchedd(m, tx);
  }
  tx->rel_ref();
}

void MasterMigrateUpdateInboundTransaction::do_command() {
  dprintfx(D_TRANSACTION, "@@@ MigrateUpdate\n");
  UserToolHost* h = host;
  if (h == nullptr) {
    Master* m = Master::of(*this);
    h = m != nullptr ? &m->toolHost() : nullptr;
  }
  // Without a host the update gets no list, so a verification is answered with 0 and not left
  // unanswered.
  MasterMigrateUpdateData* d = new MasterMigrateUpdateData(h != nullptr ? &h->userProcesses() : nullptr);
  d->get_ref("MigrateUpdate");
  stream->decode();
  Element* e = d;
  // The decoder may leave 'e' pointing at another element, so the update is processed only if it
  // was decoded into 'd'.
  if (Element::route_decode(*stream, e) && e == d) {
    d->processData(nullptr);
  } else {
    dprintfx(D_ALWAYS, "%s: Malformed migrate update from %s.\n", __PRETTY_FUNCTION__, peerName());
  }
  // Done for a malformed update too: the rest of the record is dropped before the stream turns
  // round for the ack, which the sender gets in either case.
  stream->skiprecord();
  stream->encode();
  int ack = d->ack;
  streamStatus = stream->route(ack);
  if (streamStatus) {
    streamStatus = stream->endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", __PRETTY_FUNCTION__, stream->get_fd());
  }
  if (!streamStatus)
    dprintfx(D_ALWAYS, "Could not send ack after processing migrate update data, errno=%d.\n", errno);
  d->rel_ref("MigrateUpdate");
}

// --- orders ------------------------------------------------------------------

MasterMigrateOrderInboundTransaction::MasterMigrateOrderInboundTransaction(MvStream& s, Machine* peer)
    : MigrateOrderInboundTransaction(s, peer) {}

UserToolHost* MasterMigrateOrderInboundTransaction::toolHost() {
  if (host != nullptr) return host;
  Master* m = Master::of(*this);
  return m != nullptr ? &m->toolHost() : nullptr;
}

int MasterMigrateOrderInboundTransaction::receiveData() {
  stream->decode();
  Element* e = &migrate_parms;
  if (!Element::route_decode(*stream, e) || e != &migrate_parms) return -1;
  stream->skiprecord();
  // Replaces whatever the order carried, so the updates go back to the machine that really sent
  // it.
  if (peer != nullptr) migrate_parms.requestingMachine(peer->getName());
  return 0;
}

void MasterMigrateOrderInboundTransaction::do_command() {
  dprintfx(D_TRANSACTION, "@@@ MigrateOrder\n");
  UserToolHost* h = toolHost();
  // The job manager orders migrations.
  if (h == nullptr || peer == nullptr || routeFlagOrigin(routeFlag()) != MV_XactSchedd) {
    dprintfx(D_ALWAYS, "MigrateOrder from %s refused: only a job manager may order a migration.\n", peerName());
    return;
  }
  if (receiveData() != 0) {
    // Marks the stream as failed, since the order could not be read to its end.
    streamStatus = 0;
    return;
  }
  MigrateParms& p = migrate_parms;
  dprintfx(D_CKPT, "Recieved %s order for %s.\n", p.migrateTypeName(), p.stepId().c_str());
  // Handled before the checks below, as an abort starts no tool and needs neither credential nor
  // job id. It sends no update itself: the thread running the tool sees the signal and reports the
  // end.
  if (p.migrateType() == MIGRATE_ABORT) {
    bool found = h->userProcesses().withTool(p.stepId(), [&](MasterUserVkcrCheckpointProcess& t) {
      dprintfx(D_ALWAYS, "%s: received reuqest to abort migration. Sending SIGINT to pid %d.\n",
               p.stepId().c_str(), static_cast<int>(t.getpid()));
      t.kill(SIGINT);
    });
    if (!found) dprintfx(D_ALWAYS, "%s: no migration tool runs for the step; nothing to abort.\n", p.stepId().c_str());
    return;
  }
  // The code reported when the tool cannot run: plain failure for a start, failure with the job to
  // be vacated for the other orders.
  int failed = p.migrateType() == MIGRATE_START ? MUD::MIGRATE_FAILED : MUD::MIGRATE_FAILED_VACATE_JOB;
  std::string why = p.stepId().length() == 0 ? "the order carries no job step id" : refusal(p);
  if (!why.empty()) {
    dprintfx(D_ALWAYS, "%s: %s order refused: %s.\n", p.stepId().c_str(), p.migrateTypeName(), why.c_str());
    string text;
    dprintfToBuf(text, D_ALWAYS, "%s: The %s order for job step %s was refused: %s.\n", dprintf_command(),
                 p.migrateTypeName(), p.stepId().c_str(), why.c_str());
    sendEnd(*h, p, failed, text, nullptr);
    return;
  }
  // This reference belongs to the thread, which releases it at its end; if the thread cannot
  // start, it is released below.
  int n = get_ref();
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
           static_cast<void*>(this), n);
  // Counted before the thread exists. Counting inside it would leave a moment in which a stopping
  // master finds no runners and goes on.
  h->userProcesses().runnerStarted();
  int rc = Thread::start(&MasterMigrateOrderInboundTransaction::migrateProcessThread, this, 0, kThreadName);
  if (rc < 0) {
    h->userProcesses().runnerEnded();
    if (rc == -99) dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", kThreadName, rc);
    // The order was accepted: its end is reported all the same.
    string text;
    dprintfToBuf(text, D_ALWAYS, "%s: Cannot start the thread that runs the %s order for job step %s.\n",
                 dprintf_command(), p.migrateTypeName(), p.stepId().c_str());
    sendEnd(*h, p, failed, text, nullptr);
    rel_ref();
  }
}

void MasterMigrateOrderInboundTransaction::migrateProcessThread(void* self) {
  MasterMigrateOrderInboundTransaction* tx = static_cast<MasterMigrateOrderInboundTransaction*>(self);
  tx->runMigrateProcess();
  // Fetched while the transaction still exists, because the release below may delete it.
  UserToolHost* h = tx->toolHost();
  dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
           static_cast<void*>(tx), tx->display_ref() - 1);
  tx->rel_ref();
  // Comes last: once the count drops, a stopping master may go on and take the host with it.
  if (h != nullptr) h->userProcesses().runnerEnded();
}

void MasterMigrateOrderInboundTransaction::runMigrateProcess() {
  UserToolHost* h = toolHost();
  if (h != nullptr) runMigrationTool(*h, migrate_parms);
}

void runMigrationTool(UserToolHost& host, MigrateParms& parms) {
  const string& step = parms.stepId();
  // The order types other than a start run the resume tool; aborts were dealt with before the
  // thread began.
  bool start = parms.migrateType() == MIGRATE_START;
  const char* program = start ? "/mv_vkcr-migrate" : "/mv_vkcr-resume";
  std::string path = host.toolDirectory() + program;
  // A start from n1 to n2 with job id 42 gives "mv_vkcr-migrate -F n1 -T n2 -j 42", a resume
  // "mv_vkcr-resume -j 42", each with the tool directory in front.
  std::vector<std::string> argv = {path};
  if (start) {
    argv.push_back("-F");
    for (int i = 0; i < parms.fromHostList().size(); ++i) argv.push_back(parms.fromHostList()[i].c_str());
    argv.push_back("-T");
    for (int i = 0; i < parms.toHostList().size(); ++i) argv.push_back(parms.toHostList()[i].c_str());
  }
  argv.push_back("-j");
  argv.push_back(parms.velkorJobId().c_str());
  std::string joined;
  for (const std::string& a : argv) joined += (joined.empty() ? "" : " ") + a;
  dprintfx(D_CKPT, "Starting command %s\n", joined.c_str());

  MasterUserVkcrCheckpointProcess* p =
      new MasterUserVkcrCheckpointProcess(dynamic_cast<Credential*>(parms.credential()), string(program), step);
  p->get_ref("runMigrateProcess");
  p->setCheckpointLogDir(host.logDirectory());
  // Listed before it is started, so that an abort or verification arriving right after the start
  // finds it.
  host.userProcesses().add(p);
  int failed = start ? MUD::MIGRATE_FAILED : MUD::MIGRATE_FAILED_VACATE_JOB;
  int fds[3];
  int rc = p->open(nullptr, fds, path.c_str(), argv);
  if (rc != 0) {
    // Saved at once, because the formatting and logging calls that follow may change errno.
    int e = errno;
    char buf[128];
    string text;
    dprintfToBuf(text, D_ALWAYS | D_CATALOG, 21, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                 dprintf_command(), program + 1, static_cast<long>(e), strerror_r(e, buf, sizeof buf));
    dprintfx(D_ALWAYS, "%s", text.c_str());
    // Passing 'p' makes this update remove the list entry of the tool that never ran.
    sendEnd(host, parms, failed, text, p);
    p->rel_ref("runMigrateProcess");
    return;
  }
  ::close(fds[0]);

  bool verbose = parms.messageOption() == MIGRATE_MESSAGE_VERBOSE;
  // Goes from false to true once; from then on all standard output belongs to the status.
  bool seen = false;
  std::string status, errors;
  bool read_all = readToolOutput(
      fds[1], fds[2], step.c_str(), program,
      [&](const std::string& piece) {
        if (seen) {
          status += piece;
          return;
        }
        std::string before = piece;
        size_t at = piece.find(kMarker);
        if (at != std::string::npos) {
          before = piece.substr(0, at);
          // Skips just the first character of the marker. "Moving$$mv_vkcr-migrate:|0|0" gives the
          // message "Moving" and the status "$mv_vkcr-migrate:|0|0"; the leftover does no harm, as
          // parsing starts at the first bar.
          status = piece.substr(at + 1);
          seen = true;
        }
        if (verbose) {
          MigrateUpdateData* m = newUpdate(MUD::MIGRATE_MESSAGE, 0);
          m->migrateMsg(string(before.c_str()));
          // Sent without the tool, since a progress message must not end its listing.
          sendMigrateUpdate(host, parms, m, nullptr);
          m->rel_ref("migration");
        }
        dprintfx(D_CKPT, "%s: %s messages:\n%s", step.c_str(), program, before.c_str());
      },
      [&](const std::string& piece) {
        dprintfx(D_CKPT, "%s: %s stderr messages: %s", step.c_str(), program, piece.c_str());
        // Kept as well as logged, because it becomes the message of some failure updates.
        errors += piece;
      });
  if (!read_all) {
    // Nobody reads any more: a tool that still writes must not block.
    ::close(fds[1]);
    ::close(fds[2]);
    // Keeps the loop at the end from closing these numbers again, when another thread may already
    // have been given them.
    fds[1] = fds[2] = -1;
  }
  // Waits only after the output is drained or closed; a tool facing a full pipe would otherwise
  // block, and this wait with it.
  int wait_status = p->wait();
  // A tool killed by a signal gets 0 here as well, so an exit code means something only together
  // with sig == 0.
  int exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 0;
  int sig = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  dprintfx(D_ALWAYS, "%s: %s exits with rc=%d, termsig=%d, coredump=%d.\n", step.c_str(), program, exit_code, sig,
           WIFSIGNALED(wait_status) && WCOREDUMP(wait_status) ? 128 : 0);

  if (start) {
    // Begins as a plain failure that ends the migration; the branches below change the event or
    // code where the tool's result says otherwise.
    MigrateUpdateData* d = newUpdate(MUD::MIGRATE_END, MUD::MIGRATE_FAILED);
    // Interrupted before it gave a status, as after an abort order. Once a status has been seen,
    // it decides the result even if the signal came later.
    if (!seen && sig == SIGINT) {
      string text;
      dprintfToBuf(text, D_ALWAYS | D_CATALOG, 6, 16,
                   "%1$s: 2512-841 Checkpoint or migration failed because the process initiating the operation "
                   "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                   dprintf_command(), exit_code, 2);
      dprintfx(D_ALWAYS, "%s", text.c_str());
      d->migrateMsg(text);
    } else if (sig == 0 && exit_code == 3) {
      // Exit code 3 keeps the plain failure and passes on the tool's own error text.
      d->migrateMsg(string(errors.c_str()));
    } else if (status.find('|') == std::string::npos) {
      // Without a single bar the outcome is unknown, so the step is reported as vacated and not as
      // merely failed.
      d->return_code = MUD::MIGRATE_FAILED_VACATE_JOB;
      d->migrateMsg(vacatedText(step, true));
      dprintfx(D_ALWAYS, "%s: Status returned from mv_vkcr-migrate is not valid, status = %s\n", step.c_str(),
               status.c_str());
    } else {
      // "|<return code>|<status of each source host>..."
      std::vector<std::string> fields;
      // Splits at the bars and ignores what stands before the first: "$mv_vkcr-migrate:|0|0|1"
      // gives "0", "0" and "1", the last field running to the end of the text.
      size_t pos = status.find('|');
      while (pos != std::string::npos) {
        size_t next = status.find('|', pos + 1);
        fields.push_back(status.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
        pos = next;
      }
      // Provisional: a valid status means the step is paused and awaits a later order, but the
      // field count is still to be checked.
      d->event = MUD::MIGRATE_PAUSED;
      d->return_code = atoi(fields[0].c_str());
      size_t hosts = static_cast<size_t>(parms.fromHostList().size());
      // Two source hosts need three fields, the return code and one status each. With fewer, some
      // host's state is unknown and the result turns into an end with the job vacated; extra
      // fields are ignored.
      if (fields.size() < hosts + 1) {
        d->event = MUD::MIGRATE_END;
        d->return_code = MUD::MIGRATE_FAILED_VACATE_JOB;
        d->migrateMsg(vacatedText(step, false));
        dprintfx(D_ALWAYS, "%s: Status returned from mv_vkcr-migrate is not valid, status = %s\n", step.c_str(),
                 status.c_str());
      } else {
        // Field 0 is the return code, so host i of the source list has its status in field i + 1.
        for (size_t i = 0; i < hosts; ++i) d->migrate_status.push_back(atoi(fields[i + 1].c_str()));
      }
    }
    // Carries 'p' so that the pause or end takes this run off the list once the update is done
    // with.
    sendMigrateUpdate(host, parms, d, p);
    d->rel_ref("migration");
  } else if (sig == 0 && exit_code == 0) {
    // A successful resume sends no update, so nothing else would remove the entry.
    host.userProcesses().remove(p, "runMigrateProcess");
  } else {
    sendEnd(host, parms, MUD::MIGRATE_FAILED_VACATE_JOB, string(errors.c_str()), p);
  }
  // Starts at 1 because the tool's standard input was closed right after the start.
  for (int i = 1; i < 3; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
  // An update still in the queue holds a reference of its own, so the process object lasts until
  // that is gone.
  p->rel_ref("runMigrateProcess");
}
