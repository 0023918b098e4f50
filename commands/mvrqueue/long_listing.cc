// The long (-l) and medium (-m) listing: one block of labelled lines per
// job step, the node blocks of parallel and PVM steps, the host status tree
// and the energy lines, and the text forms those lines use.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands/mvrqueue/mvrqueue.h"
#include "lib/job/adapter_req.h"
#include "lib/job/mv_cluster_attribute.h"
#include "lib/job/mv_mcluster.h"
#include "lib/job/network_usage.h"
#include "lib/job/node.h"
#include "lib/job/resource_req.h"
#include "lib/job/step.h"
#include "lib/job/task.h"
#include "lib/util/attributed_set.h"
#include "lib/util/dprintf.h"
#include "lib/util/simple_vector.h"

namespace mvrqueue {

// Fan-out of the tree DisplayStepHTreePreorder walks. It must be set before the walk, as
// scaleAcrossHostStatus does; at zero or below the walk prints the root and goes no deeper.
int hic_fan_out = 0;

namespace {

// Result buffer of FormatAdapterReqList, shared by its callers: the returned pointer shows new
// text after the next call, so use or copy it first.
char adapter_area[1024];
// Backs the pointer FormatTaskInstance returns. The next call clears and refills it, so a caller
// that needs the text for longer must copy it.
string task_instance_text;

// The block of the step being listed: while a block is open its lines are
// collected here and printed as one message when it ends, since the printer
// writes and flushes every message; outside a block each line is printed
// at once.
bool collecting = false;
string block;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// A catalogued line (set 'set', number 'number').
template <class... A>
void emitc(int set, int number, const char* format, A... args) {
  // The arguments travel on as C variadic arguments, so strings must be handed in as char
  // pointers, never as string objects. The set and number must belong to the same message as the
  // format, whose %1$s positions refer to the arguments after it.
  if (!collecting) {
    dprintfx(D_ALWAYS | D_CATALOG, set, number, format, args...);
    return;
  }
  string piece;
  dprintfToBuf(piece, D_ALWAYS | D_CATALOG, set, number, format, args...);
  block += piece;
}
// A line without a catalogue entry.
template <class... A>
void emitp(const char* format, A... args) {
  if (!collecting) {
    dprintfx(D_ALWAYS, format, args...);
    return;
  }
  string piece;
  dprintfToBuf(piece, D_ALWAYS, format, args...);
  block += piece;
}
#pragma GCC diagnostic pop

void emitNewLine() { emitc(17, 6, "%1$s\n", ""); }

// Opens the block of one step; the destructor prints it.
struct StepBlock {
  // Both collecting and block are file-wide state, so two blocks cannot be open at once: a nested
  // one would wipe the text gathered by the outer one.
  StepBlock() {
    collecting = true;
    block.clear();
  }
  // Printing from the destructor means that every return in DisplayStepLong after the block is
  // opened still delivers the lines gathered so far. An empty block prints nothing.
  ~StepBlock() {
    collecting = false;
    if (block.length() == 0) return;
    const char* text = block.c_str();
    size_t n = strlen(text);
    if (n > 0 && text[n - 1] == '\n') {
      // The one-line message adds the last newline back.
      string body = substr(block, 0, static_cast<int>(n - 1));
      dprintfx(D_ALWAYS | D_CATALOG, 17, 6, "%1$s\n", body.c_str());
    } else {
      // Text that does not end in a newline goes out unchanged. It is passed as an argument to
      // "%s" and not as the format, because job names or paths in it may contain percent signs.
      dprintfx(D_ALWAYS, "%s", text);
    }
    block.clear();
  }
};

// Many record fields may be null. Turning them into an empty string keeps a null pointer from
// reaching a %s conversion, and the label is still printed with nothing after it.
const char* nz(const char* s) { return s != nullptr ? s : ""; }
const char* yesNo(int v) { return v ? "yes" : "no"; }

// One line of the block: message 'number' of set 14 with one text.
void line(int number, const char* format, const char* text) { emitc(14, number, format, nz(text)); }

void lineInt(int number, const char* format, int value) { emitc(14, number, format, value); }

// The text itself serves as the format, so it must not contain a bare percent sign. Pass fixed
// labels here and send job data through line().
void plain(const char* text) { emitp(text); }

// As with plain(), the text is the format as well as the default wording of message 'number' in
// set 14, so it may hold no conversions.
void catalogued(int number, const char* text) { emitc(14, number, text); }

void dashLine() {
  // 80 dashes, the newline at index 80 and the terminator at index 81 make up the 82 bytes.
  char dashes[82];
  memset(dashes, '-', 80);
  dashes[80] = '\n';
  dashes[81] = '\0';
  catalogued(368, dashes);
}

string timeText(time_t t) { return NLS_Time(t); }

// Prints the limits in the fixed order of the table. Without a limits record the labels still
// appear, with empty values, so the listing keeps its shape.
void limitLines(MVQ_LIMITS* l) {
  struct Row {
    int number;
    const char* text;
    int form;  // 0 time, 1 byte, 2 count
    int64_t value;
  };
  // The table is built before the null test in the loop, so each value has to guard its own read
  // of l. A new row needs its message number, the label text and the form code that selects the
  // formatter; a wrong form would show a byte limit as a time, for example.
  const Row rows[] = {
      {431, "    Ckpt Hard Limit: %1$s\n", 0, l ? l->ckpt_time_hard_limit : 0},
      {433, "    Ckpt Soft Limit: %1$s\n", 0, l ? l->ckpt_time_soft_limit : 0},
      {53, "     Cpu Hard Limit: %1$s\n", 0, l ? l->cpu_hard_limit : 0},
      {55, "     Cpu Soft Limit: %1$s\n", 0, l ? l->cpu_soft_limit : 0},
      {57, "    Data Hard Limit: %1$s\n", 1, l ? l->data_hard_limit : 0},
      {59, "    Data Soft Limit: %1$s\n", 1, l ? l->data_soft_limit : 0},
      {782, "      As Hard Limit: %1$s\n", 1, l ? l->as_hard_limit : 0},
      {783, "      As Soft Limit: %1$s\n", 1, l ? l->as_soft_limit : 0},
      {784, "   Nproc Hard Limit: %1$s\n", 2, l ? l->nproc_hard_limit : 0},
      {785, "   Nproc Soft Limit: %1$s\n", 2, l ? l->nproc_soft_limit : 0},
      {786, " Memlock Hard Limit: %1$s\n", 1, l ? l->memlock_hard_limit : 0},
      {787, " Memlock Soft Limit: %1$s\n", 1, l ? l->memlock_soft_limit : 0},
      {788, "   Locks Hard Limit: %1$s\n", 2, l ? l->locks_hard_limit : 0},
      {789, "   Locks Soft Limit: %1$s\n", 2, l ? l->locks_soft_limit : 0},
      {790, "  Nofile Hard Limit: %1$s\n", 2, l ? l->nofile_hard_limit : 0},
      {791, "  Nofile Soft Limit: %1$s\n", 2, l ? l->nofile_soft_limit : 0},
      {61, "    Core Hard Limit: %1$s\n", 1, l ? l->core_hard_limit : 0},
      {63, "    Core Soft Limit: %1$s\n", 1, l ? l->core_soft_limit : 0},
      {65, "    File Hard Limit: %1$s\n", 1, l ? l->file_hard_limit : 0},
      {67, "    File Soft Limit: %1$s\n", 1, l ? l->file_soft_limit : 0},
      {69, "   Stack Hard Limit: %1$s\n", 1, l ? l->stack_hard_limit : 0},
      {71, "   Stack Soft Limit: %1$s\n", 1, l ? l->stack_soft_limit : 0},
      {73, "     Rss Hard Limit: %1$s\n", 1, l ? l->rss_hard_limit : 0},
      {75, "     Rss Soft Limit: %1$s\n", 1, l ? l->rss_soft_limit : 0},
      {77, "Step Cpu Hard Limit: %1$s\n", 0, l ? l->hard_cpu_step_limit : 0},
      {79, "Step Cpu Soft Limit: %1$s\n", 0, l ? l->soft_cpu_step_limit : 0},
      {81, "Wall Clk Hard Limit: %1$s\n", 0, l ? l->hard_wall_clock_limit : 0},
      {83, "Wall Clk Soft Limit: %1$s\n", 0, l ? l->soft_wall_clock_limit : 0},
  };
  for (const Row& r : rows) {
    string text;
    // The zeros put in the table for a null record must not be formatted, since they would read as
    // real limits of zero. The text stays empty instead.
    if (l != nullptr) {
      text = r.form == 0 ? FormatTimeLimit(r.value) : r.form == 1 ? FormatByteLimit(r.value) : FormatUnitLimit(r.value);
    }
    line(r.number, r.text, text.c_str());
  }
}

// Prints a block per node: its requirements, its instance counts and its allocated hosts, followed
// by the tasks for parallel steps. The caller has checked that s->node is set. Null entries in the
// node, machine and task arrays are skipped.
void nodeBlocks(MVQ_STEP* s) {
  // A step with a blocking value shows that value and a task total, where other steps show a node
  // minimum and maximum. The word UNSPECIFIED counts as no blocking at all. Both forms read
  // max_instances, but under different labels.
  bool blocking_form = s->blocking != nullptr && strcmp(s->blocking, "UNSPECIFIED") != 0;
  dashLine();
  for (int n = 0; n < s->node_count; n++) {
    MVQ_NODE* node = s->node[n];
    if (node == nullptr) continue;
    catalogued(129, "Node\n");
    catalogued(130, "----\n");
    emitNewLine();
    line(131, "   Name            : %1$s\n", node->name);
    line(132, "   Requirements    : %1$s\n", node->requirements);
    line(133, "   Preferences     : %1$s\n", node->preferences);
    if (blocking_form) {
      line(365, "   Blocking        : %1$s\n", s->blocking);
      lineInt(366, "   Total Tasks     : %1$d\n", node->max_instances);
    } else {
      lineInt(134, "   Node minimum    : %1$d\n", node->min_instances);
      lineInt(135, "   Node maximum    : %1$d\n", node->max_instances);
    }
    lineInt(136, "   Node actual     : %1$d\n", node->machine_count);

    if (node->machine == nullptr || node->machine_count < 1) {
      catalogued(139, "   Allocated Hosts :\n");
    } else {
      for (int m = 0; m < node->machine_count; m++) {
        MVQ_MACH* mach = node->machine[m];
        if (mach == nullptr) continue;
        string third;
        // PVM hosts carry a fixed -1 in the third field. For other modes the field is the CPU
        // list, in which each entry has a comma in front, and it stays empty when the machine has
        // no CPU entries.
        if (s->step_mode == PVM) third = "-1";
        else FormatCpuList(mach->task_cpu, mach->task_cpu_count, third);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The first host carries the label and the later ones a plus sign under it. Text and
        // message number (137 or 138) are both chosen by m == 0 and must change together. The
        // middle field is always empty, so a host reads name::cpus.
        const char* f = m == 0 ? "   Allocated Hosts : %1$s:%2$s:%3$s\n" : "                   + %1$s:%2$s:%3$s\n";
        emitc(14, m == 0 ? 137 : 138, f, nz(mach->name), "", nz(third.c_str()));
#pragma GCC diagnostic pop
      }
    }

    bool scale_across = s->step_obj != nullptr && s->step_obj->scaleAcross();
    // PVM nodes end after their hosts. Scale-across steps also leave out the tasks.
    if (s->step_mode != PARALLEL || scale_across || node->task == nullptr) continue;
    for (int t = 0; t < node->task_count; t++) {
      MVQ_TASK* task = node->task[t];
      if (task == nullptr) continue;
      emitNewLine();
      // The executable and its arguments are printed for the master task but not for the others,
      // which get a plain Task heading and their instances.
      bool master = task->parallel_type == MASTER;
      if (master) {
        catalogued(310, "   Master Task\n");
        catalogued(311, "   -----------\n");
        emitNewLine();
        line(143, "      Executable   : %1$s\n", task->executable);
        line(144, "      Exec Args    : %1$s\n", task->exec_args);
      } else {
        catalogued(140, "   Task\n");
        catalogued(141, "   ----\n");
        emitNewLine();
      }
      char num[32];
      snprintf(num, sizeof num, "%d", task->task_inst_count);
      line(145, "      Num Task Inst: %1$s\n", num);
      if (task->task_inst == nullptr || task->task_inst_count < 1) {
        line(146, "      Task Instance: %1$s\n", "");
        continue;
      }
      for (int i = 0; i < task->task_inst_count; i++) {
        // The text is copied into a local string because FormatTaskInstance returns a pointer into
        // its shared buffer, and because a comma may still have to be added.
        string text(FormatTaskInstance(task->task_inst[i]));
        if (master && s->velkor_job) text += ",";
        line(146, "      Task Instance: %1$s\n", text.c_str());
      }
    }
  }
}

// The requirement items of a list, blanks trimmed at both ends.
template <class Holder>
string requirementText(const Holder* h) {
  string out;
  if (h == nullptr) return out;
  int c = 0;
  for (MvResourceReq* r = h->getFirstResourceReq(c); r != nullptr; r = h->getNextResourceReq(c)) r->format(out);
  out.strip();
  return out;
}

// Host status of a scale-across step: one host tree per cluster that sent
// hosts, and the names of those that sent none.
void scaleAcrossHostStatus(MVQ_STEP* s) {
  Step* step = s->step_obj;
  // The step's own fan-out wins, and zero falls back to the global default. This has to happen
  // before the first tree is printed, since the tree walk reads hic_fan_out and takes no such
  // parameter.
  hic_fan_out = s->fan_out != 0 ? s->fan_out : HierarchicalCommunique_global_fanout;
  string missing;
  int cc = 0, ac = 0;
  MvMCluster* cl = step->getFirstScaleAcrossCluster(cc);
  MvClusterAttribute* attr = step->getFirstScaleAcrossClusterAttribute(ac);
  // Clusters and attributes sit in two lists that are advanced together, so entry i of one belongs
  // to entry i of the other. The walk ends with the shorter list. The continue for an empty
  // machine set still advances both.
  for (; cl != nullptr && attr != nullptr;
       cl = step->getNextScaleAcrossCluster(cc), attr = step->getNextScaleAcrossClusterAttribute(ac)) {
    MvClusterAttribute::MachineStatusSet& set = attr->machineSet();
    if (set.size() <= 0) {
      if (missing.length() > 0) missing += ", ";
      missing += cl->get_name();
      continue;
    }
    MvClusterAttribute::MachineStatusSet::cursor_t c = nullptr;
    for (MvMachine* m = set.next(c); m != nullptr; m = set.next(c)) {
      MVQ_MACH* rec = Create_MVQ_MACH(m, nullptr, nullptr);
      if (rec == nullptr) continue;
      Status* st = set.attribute(*m);
      // A machine without a status, or with an empty state name, is listed as IDLE. The text is
      // duplicated so that the record has its own copy, independent of the Status object.
      rec->status = rec_strdup(st != nullptr && st->stateName().length() > 0 ? st->stateName().c_str() : "IDLE");
      // Assigning at index size() appends to the array. The position matters:
      // DisplayStepHTreePreorder works out parents and children from indices alone, with the first
      // machine as the root.
      step_all_machines[step_all_machines.size()] = rec;
    }
    // Starts at index 0 with level size 1, the values the child arithmetic needs for the root. If
    // no record could be created the array is empty and the call returns without printing a
    // heading.
    DisplayStepHTreePreorder(0, 0, 1, cl->get_name().c_str());
    // The records were made for this one tree. Their contents go first, then the records, and the
    // slots are nulled before the array is cleared, so that no freed pointer stays in the global
    // array.
    for (int i = 0; i < step_all_machines.size(); i++) {
      Free_MVQ_MACH(step_all_machines[i]);
      rec_free(step_all_machines[i]);
      step_all_machines[i] = nullptr;
    }
    step_all_machines.clear();
  }
  if (missing.length() > 0) {
    emitc(14, 823, "\nNo hosts received from the following clusters: %1$s\n", missing.c_str());
  }
}

}  // namespace

// Used when a step gives no fan-out of its own; 2 makes the host tree binary.
int HierarchicalCommunique_global_fanout = 2;

string StepResourcesText(Step* step) { return requirementText(step); }

// Only the first node of the step is consulted. A null step, or a step without nodes, gives empty
// text.
string NodeResourcesText(Step* step) { return requirementText(step != nullptr ? step->getFirstNode() : nullptr); }

// In a parallel step the requirements are read from a task other than the master; in other modes
// the master task is the one asked. If no such task exists the result is empty.
string TaskResourcesText(Step* step) {
  if (step == nullptr) return string();
  Task* t = step->parallel_mode() == Step::MODE_PARALLEL ? step->getAnyNonMasterTask() : step->masterTask();
  return requirementText(t);
}

// Builds one entry per network usage, each ending in a comma and a newline. Network 5 with 2
// instances, protocol text mpi, US mode, 1 window and zeros for the rest gives
// 5(2,mpi,US,1,0,0,0,0), as its entry. The old content of result is dropped, even when the step is
// null.
void FormatNetworkUsage(Step* step, string& result) {
  result.clear();
  if (step == nullptr) return;
  int c = 0;
  bool first = true;
  for (MvNetworkUsage* u = step->getFirstNetworkUsage(c); u != nullptr; u = step->getNextNetworkUsage(c)) {
    // The first entry follows the "Network Usages:" label on the same line, so the later ones are
    // indented to line up with it.
    if (!first) result += "                     ";
    first = false;
    char buf[96];
    snprintf(buf, sizeof buf, "%" PRIu64 "(%u,", u->getNetworkId(), static_cast<unsigned>(u->getInstances()));
    result += buf;
    result += u->getProtocols();
    result += u->isUS() ? ",US," : ",IP,";
    snprintf(buf, sizeof buf, "%u,%u,%d,%d,%d),\n", static_cast<unsigned>(u->getNumberOfWindows()),
             static_cast<unsigned>(u->getAdapterMemory()), u->immediateSendBuffers(), u->collectiveGroups(),
             u->endPoints());
    result += buf;
  }
}

// ------------------------------------------------------------ formats

void FormatCpuList(MVQ_TASK_CPU** list, int count, string& out) {
  if (count < 1 || list == nullptr) return;
  for (int i = 0; i < count; i++) {
    out += ",";
    if (list[i] != nullptr) out += nz(list[i]->cpu_usage_string);
  }
}

const char* FormatAdapterReqList(MVQ_ADAPTER_REQ** list, int count) {
  adapter_area[0] = '\0';
  if (count < 1 || list == nullptr) return adapter_area;
  string all;
  for (int i = 0; i < count; i++) {
    MVQ_ADAPTER_REQ* r = list[i];
    if (r == nullptr) continue;
    if (all.length() > 0) all += ",";
    if (r->req != nullptr) all += r->req->format();
  }
  // Longer lists are cut to 1019 characters and closed with the four characters "...)". With the
  // terminator that makes 1024, the size of adapter_area.
  if (all.length() <= 1018) {
    snprintf(adapter_area, sizeof adapter_area, "%s", all.c_str());
  } else {
    snprintf(adapter_area, sizeof adapter_area, "%s...)", trunc_string(all.c_str(), 1019));
  }
  return adapter_area;
}

const char* FormatTaskInstance(MVQ_TASK_INST* inst) {
  task_instance_text.clear();
  if (inst == nullptr) return "";
  string host;
  // A missing or empty machine name is shown as null, so the host field is never blank. A real
  // name is cut at a dot, and one still longer than 48 characters keeps its first 47 and ends in a
  // dash to show that it was shortened.
  if (inst->machine != nullptr && inst->machine->name != nullptr && inst->machine->name[0] != '\0') {
    host = inst->machine->name;
    host.strtrunc('.');
    if (host.length() > 48) host = substr(host, 0, 47) + "-";
  } else {
    host = "null";
  }
  task_instance_text = host;
  task_instance_text += ":";
  task_instance_text += inst->id;
  task_instance_text += ":";
  FormatCpuList(inst->task_cpu, inst->task_cpu_count, task_instance_text);
  return task_instance_text.c_str();
}

// Prints a host, then each of its subtrees in turn. The array is read as a tree whose links are
// computed: level_size is the fan-out raised to the depth, and child k of a host lies k *
// level_size further on. With fan-out 2 and seven hosts, host 0 has children 1 and 2, host 1 has 3
// and 5, host 2 has 4 and 6, and the output order is 0, 1, 3, 5, 2, 4, 6.
void DisplayStepHTreePreorder(int sub_root, int level, int level_size, const char* cluster_name) {
  if (sub_root < 0 || sub_root >= step_all_machines.size()) return;
  // Index 0 is the root and is never reached as a child, so the heading appears once per tree.
  if (sub_root == 0) {
    emitc(14, 822, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n", nz(cluster_name));
  }
  MVQ_MACH* m = step_all_machines[sub_root];
  const char* status = m != nullptr ? m->status : nullptr;
  // SOME_RUNNING is shown to the user as plain RUNNING; other states are printed as stored.
  if (status != nullptr && strcmp(status, "SOME_RUNNING") == 0) status = "RUNNING";
  emitc(14, 779, "    %1$s:%2$s\n", m != nullptr ? nz(m->name) : "", nz(status));
  if (hic_fan_out <= 0) return;
  for (int k = 1; k <= hic_fan_out; k++) {
    // Computed as long, so that the sum can be compared with the array size before it is narrowed
    // to int for the recursion.
    long child = static_cast<long>(sub_root) + static_cast<long>(k) * level_size;
    // Child indices grow with k, so once one lies past the end the remaining ones do too.
    if (child >= step_all_machines.size()) break;
    DisplayStepHTreePreorder(static_cast<int>(child), level + 1, hic_fan_out * level_size, cluster_name);
  }
}

// Two counts that are both zero or less give plain "island". Equal counts are written once, so 2
// and 2 give island(2), while 1 and 4 give island(1,4).
void formatIslandTopology(int first, int second, string& text) {
  text = "island";
  if (first <= 0 && second <= 0) return;
  text += "(";
  text += string(first);
  if (second != first) {
    text += ",";
    text += string(second);
  }
  text += ")";
}

// Prints the energy lines of a step. A value of zero, or one too small to show, counts as not
// known: its label is printed with nothing after it, so the number of lines stays the same.
void display_step_etag_info(MVQ_STEP* s) {
  if (s == nullptr) return;
  line(843, "  Energy Policy Tag: %1$s\n", s->power_policy_tag);
  if (s->perf_degradation != 0) lineInt(844, "  Perf. Degradation: %1$d%%\n", s->perf_degradation);
  else plain("  Perf. Degradation:\n");
  if (s->energy_sav_pct != 0) lineInt(848, "Req. Energy Savings: %1$d%%\n", s->energy_sav_pct);
  else plain("Req. Energy Savings:\n");
  // Dividing by 1000000 turns kilohertz into gigahertz: 2400000 prints as 2.40 GHZ. Anything under
  // 1 GHz leaves the line blank.
  double ghz = s->power_cpu_freq / 1000000.0;
  if (ghz >= 1.0) emitc(14, 845, "      CPU Frequency: %1$.2f GHZ\n", ghz);
  else plain("      CPU Frequency:\n");
  // There are 3600000 joules in a kilowatt hour. The threshold of 0.000001 is the smallest value
  // that the six decimals of %f can show, so smaller amounts give a blank instead of a row of
  // zeros.
  double kwh = s->estimated_power / 3600000.0;
  if (kwh >= 0.000001) emitc(14, 846, "Est. Power Consumed: %1$f KWH\n", kwh);
  else plain("Est. Power Consumed:\n");
  if (s->estimated_time >= 1) {
    int t = s->estimated_time;
    // Splits the seconds into clock parts. For 3725 the hours are 1, the rest is 125, the minutes
    // are 2 and the seconds 5, which prints as 01:02:05 (3725 seconds).
    int hours = t > 3599 ? t / 3600 : 0;
    int rest = t - hours * 3600;
    int minutes = rest > 59 ? rest / 60 : 0;
    int seconds = rest - minutes * 60;
    char text[40];
    snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, seconds);
    // Limits the clock text to ten characters, enough for four hour digits. For shorter texts the
    // write lands behind their terminator and changes nothing.
    text[10] = '\0';
    emitc(14, 847, "Est. Execution Time: %1$s (%2$d seconds)\n", text, t);
  } else {
    plain("Est. Execution Time:\n");
  }
}

// ------------------------------------------------------------ block

void DisplayStepLong(int /*showType*/, MVQ_STEP* s, int /*minor_opt*/, Job* /*mvjob*/) {
  if (s == nullptr || s->p_job == nullptr) return;
  MVQ_JOB* j = s->p_job;
  // Opened after the null checks, so a rejected call prints nothing. It must live until the
  // function returns, because its destructor prints what the lines below collect.
  StepBlock printed_at_the_end;
  emitp("=============== Job Step %1$s.%2$d.%3$d@%4$s ===============\n", nz(s->id.from_host),
           s->id.cluster, s->id.proc, nz(j->schedd_host));
  emitp("        Job Step Id: %1$s.%2$d.%3$d@%4$s\n", nz(s->id.from_host), s->id.cluster, s->id.proc,
           nz(j->schedd_host));
  line(11, "           Job Name: %1$s\n", j->name);
  line(12, "          Step Name: %1$s\n", s->name);
  lineInt(13, "  Structure Version: %1$d\n", j->version);
  line(14, "              Owner: %1$s\n", j->uname);
  line(15, "         Queue Date: %1$s\n", timeText(j->q_date).c_str());

  int active = 0, idle = 0;
  static const string empty;
  // Also sets active, which decides further down whether an allocated host and the node blocks are
  // shown. Keep this call ahead of those tests.
  const char* status = GetStepStatus(s->status, s->flags, 1, &active, &idle, s->psid ? *s->psid : empty);
  line(16, "             Status: %1$s\n", status);
  line(839, "   Eligibility Time: %1$s\n", timeText(s->eligible_time).c_str());
  line(17, "      Dispatch Time: %1$s\n", timeText(s->dispatch_time).c_str());

  // Null when the step has no nodes; first_task is null as well when the first node has no tasks.
  // The lines below that use them test for this first.
  MVQ_NODE* first_node = s->node != nullptr && s->node_count > 0 ? s->node[0] : nullptr;
  MVQ_TASK* first_task =
      first_node != nullptr && first_node->task != nullptr && first_node->task_count > 0 ? first_node->task[0] : nullptr;
  if ((s->flags & (MVQS_STAGE_IN_STEP | MVQS_STAGE_OUT_STEP)) && first_task != nullptr) {
    line(810, "Data Staging Script: %1$s\n", first_task->executable);
  }
  int st = s->status;
  // A completion date is shown for final states only; other steps keep an empty value after the
  // label.
  bool ended = st == StepStates::STATE_COMPLETED || st == StepStates::STATE_REJECTED ||
               st == StepStates::STATE_REMOVED || st == StepStates::STATE_CANCELED ||
               st == StepStates::STATE_NOTRUN || st == StepStates::STATE_TERMINATED;
  line(19, "    Completion Date: %1$s\n", ended ? timeText(s->completion_date).c_str() : "");
  char code[32] = "";
  // Rejected and not-run steps are missing from this list on purpose of the test above: they get a
  // completion date but an empty completion code.
  if (st == StepStates::STATE_COMPLETED || st == StepStates::STATE_REMOVED ||
      st == StepStates::STATE_CANCELED || st == StepStates::STATE_TERMINATED) {
    snprintf(code, sizeof code, "%d", s->completion_code);
  }
  line(20, "    Completion Code: %1$s\n", code);
  static const char* notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
  // The value indexes the table of five words, so it is range-checked first; anything outside 0 to
  // 4 prints as empty.
  line(26, "      Notifications: %1$s\n",
       s->notification >= 0 && s->notification <= 4 ? notifications[s->notification] : "");
  // The stored size is in units of 1024 bytes, while the formatter is given bytes.
  line(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat(s->image_size * 1024).c_str());
  line(604, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
  line(834, "              Trace: %1$s\n", yesNo(s->trace));
  line(753, "         Coschedule: %1$s\n", yesNo(s->coschedule));
  line(756, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
  line(758, "    VelKor Job: %1$s\n", yesNo(s->velkor_job));
  if (s->velkor_job) lineInt(759, "  VelKor JobID: %1$d\n", s->velkor_jobID);

  string ckpt;
  if (s->checkpoint == CHECKPOINT_YES) {
    ckpt = "yes";
  } else if (s->checkpoint == CHECKPOINT_INTERVAL) {
    ckpt = "interval";
    // The interval is added only when positive: 900 gives interval(900), and zero gives the bare
    // word.
    if (s->ckpt_interval > 0) {
      ckpt += "(";
      ckpt += s->ckpt_interval;
      ckpt += ")";
    }
  } else {
    ckpt = "no";
  }
  line(434, "     Checkpointable: %1$s\n", ckpt.c_str());

  string prefix;
  // The directory is put in front unless the file name is already absolute. Directory /ckpt and
  // file step.1 give /ckpt/step.1. The slash is added only if the directory lacks one, and the
  // test for a non-empty directory must come first because the next line reads its last character.
  if (s->ckpt_dir != nullptr && s->ckpt_dir[0] != '\0' && (s->ckpt_file == nullptr || s->ckpt_file[0] != '/')) {
    prefix = s->ckpt_dir;
    if (s->ckpt_dir[strlen(s->ckpt_dir) - 1] != '/') prefix += "/";
  }
  // The message number and the default text are chosen by the same flag and have to stay paired.
  emitc(14, s->velkor_job ? 757 : 428,
           s->velkor_job ? "  Checkpoint SubDir: %1$s%2$s\n" : "    Checkpoint File: %1$s%2$s\n", prefix.c_str(),
           nz(s->ckpt_file));
  line(684, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir);
  line(519, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_checkpoint));
  line(429, " Restart Same Nodes: %1$s\n", yesNo(s->restart_on_same_nodes));
  line(30, "            Restart: %1$s\n", yesNo(s->restart));
  line(629, "        Preemptable: %1$s\n", yesNo(s->preemptable));
  lineInt(630, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
  line(31, "     Hold Job Until: %1$s\n", timeText(s->start_date).c_str());
  line(714, "               RSet: %1$s\n", s->rset);
  line(715, "Mcm Affinity Option: %1$s\n", s->mcm_affinity_options);
  line(792, "      Task Affinity: %1$s\n", s->task_affinity);
  lineInt(793, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
  lineInt(800, "   Parallel Threads:  %1$d\n", s->parallel_threads);

  // Serial steps show their command here. Parallel steps show it under the master task in
  // nodeBlocks.
  if (s->step_mode == SERIAL && first_task != nullptr) {
    line(32, "                Cmd: %1$s\n", first_task->executable);
    line(33, "               Args: %1$s\n", first_task->exec_args);
  }
  line(34, "                Env: %1$s\n", "");
  line(35, "                 In: %1$s\n", s->in);
  line(36, "                Out: %1$s\n", s->out);
  line(37, "                Err: %1$s\n", s->err);
  line(38, "Initial Working Dir: %1$s\n", s->iwd);
  line(39, "         Dependency: %1$s\n", s->dependency);
  line(40, "Data Stg Dependency: %1$s\n", s->dstgDependency);
  if (s->task_geometry != nullptr && s->task_geometry[0] != '\0') {
    line(363, "      Task_geometry: %1$s\n", s->task_geometry);
  }
  line(364, "          Resources: %1$s\n", TaskResourcesText(s->step_obj).c_str());
  line(780, "     Node Resources: %1$s\n", NodeResourcesText(s->step_obj).c_str());
  line(840, "     Step Resources: %1$s\n", StepResourcesText(s->step_obj).c_str());
  if (s->step_mode == SERIAL && first_node != nullptr) {
    line(41, "       Requirements: %1$s\n", first_node->requirements);
    line(42, "        Preferences: %1$s\n", first_node->preferences);
  }
  string type;
  if (s->step_mode == SERIAL) type = "Serial";
  else if (s->step_mode == PARALLEL) type = s->mpich_job ? "MPICH Parallel" : "General Parallel";
  else if (s->step_mode == PVM) type = "PVM3";
  if (s->flags & MVQS_INTERACTIVE) type += " (Interactive)";
  line(43, "          Step Type: %1$s\n", type.c_str());
  if (s->step_mode == SERIAL) {
    line(44, "     Min Processors: %1$s\n", "");
    line(45, "     Max Processors: %1$s\n", "");
    // A scale-across step of a multicluster query shows its hosts in the
    // status tree instead.
    if (!(s->step_obj != nullptr && s->step_obj->scaleAcross() && query_main)) {
      const char* host = "";
      // A host is named only while the step is active. Otherwise the label is printed with an
      // empty value.
      if (active && s->machine != nullptr && s->machine_count > 0 && s->machine[0] != nullptr)
        host = nz(s->machine[0]->name);
      line(46, "     Allocated Host: %1$s\n", host);
    }
  }
  // If both flags are set, slice_not_shared takes precedence because it is tested first.
  line(344, "         Node Usage: %1$s\n",
       (s->flags & MVQS_SLICE_NOT_SHARED) ? "slice_not_shared" : (s->flags & MVQS_NOT_SHARED) ? "not_shared" : "shared");
  line(47, "    Submitting Host: %1$s\n", j->submit_host);
  line(658, "        Schedd Host: %1$s\n", j->schedd_host);
  line(672, "      Job Queue Key: %1$s\n", "");
  line(48, "        Notify User: %1$s\n", s->notify_user);
  line(49, "              Shell: %1$s\n", s->shell);
  line(50, "  Morvane Group: %1$s\n", s->group_name);
  line(51, "              Class: %1$s\n", s->jobclass);
  limitLines(s->limits);
  line(84, "            Comment: %1$s\n", s->comment);
  line(85, "            Account: %1$s\n", s->account);
  line(86, "         Unix Group: %1$s\n", j->gname);
  line(623, "      Bulk Transfer: %1$s\n", s->bulkxfer >= 1 ? "Yes" : "No");
  line(209, "Adapter Requirement: %1$s\n",
       s->adapter_req != nullptr && s->adapter_req_count > 0 ? FormatAdapterReqList(s->adapter_req, s->adapter_req_count)
                                                              : "");
  Step* so = s->step_obj;
  uint64_t cpus = so != nullptr ? so->accountingTotalConsumableUsed("ConsumableCpus") : 0;
  // The total is a 64-bit count but the message takes an int, so larger values are held at
  // INT32_MAX instead of wrapping to a wrong or negative number.
  lineInt(419, "          Step Cpus: %1$d\n", cpus > INT32_MAX ? INT32_MAX : static_cast<int>(cpus));
  line(502, "Step Virtual Memory: %1$s\n",
       AbbreviatedByteFormat3(so != nullptr ? so->accountingTotalConsumableUsed("ConsumableVirtualMemory") : 0).c_str());
  line(503, "   Step Real Memory: %1$s\n",
       AbbreviatedByteFormat3(so != nullptr ? so->accountingTotalConsumableUsed("ConsumableMemory") : 0).c_str());
  line(807, "Step Large Page Mem: %1$s\n",
       AbbreviatedByteFormat3(so != nullptr ? so->accountingTotalConsumableUsed("ConsumableLargePageMemory") : 0).c_str());
  // Only the island requirement carries counts, which are added to the word. Any other requirement
  // is printed as it stands, and a null one as empty.
  if (s->topology_require != nullptr && strcmp(s->topology_require, "island") == 0) {
    string islands;
    formatIslandTopology(s->island_count[0], s->island_count[1], islands);
    line(838, "Topology Requirement: %1$s\n", islands.c_str());
  } else {
    line(838, "Topology Requirement: %1$s\n", s->topology_require);
  }
  string networks;
  FormatNetworkUsage(so, networks);
  line(831, "     Network Usages: %1$s\n", networks.c_str());
  emitp("       Scheduler ID: %s\n", nz(j->scheduler_id));
  line(222, "    Monitor Program: %1$s\n", s->tracker);
  if (s->energy_on) display_step_etag_info(s);

  // Serial steps end here, and the next test ends steps that are inactive or have no nodes. These
  // returns still print the listing, through the StepBlock destructor.
  if (s->step_mode != PARALLEL && s->step_mode != PVM) return;
  if (s->node_count == 0 || !active || s->node == nullptr) return;
  nodeBlocks(s);
  if (s->step_mode == PVM) return;
  dashLine();
  // The status tree is added for scale-across steps when query_main is set. It comes last and is
  // collected into the same block as the lines above.
  if (so != nullptr && so->scaleAcross() && query_main) scaleAcrossHostStatus(s);
}

}  // namespace mvrqueue
