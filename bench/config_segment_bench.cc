// The configuration segment: how long a load takes and how large the
// segment is for clusters of 10,000 and 50,000 machines in 500 machine
// groups, from the files and from SQLite, how long a program takes to read
// its configuration back from the segment, and how fast a daemon's
// configuration lookups are on a configuration read from the segment
// against one read from the files.
//
//   config_segment_bench [--runs N] [machines...]     (default 10000 50000)
//
// Runs in an IPC namespace of its own when it can (root), so the machine's
// segments are never touched; otherwise at a key of its own, removed at the end.
#include <sched.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_result.h"
#include "lib/config/config_buffers.h"
#include "lib/config/config_reader.h"
#include "lib/config/master_config.h"
#include "lib/config/mv_config_stats.h"
#include "lib/config/mv_shm_config.h"
#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/odbc_drivers.h"
#include "platform/mvrdbapi/tx_object.h"

namespace {

// Machine m belongs to group m % kGroups, so 10,000 machines make groups of 20 and 50,000 make
// groups of 100.
const int kGroups = 500;

// Elapsed time, not CPU time, from a clock that setting the system time does not move. Only the
// difference of two readings means anything.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// VmHWM is the high-water mark of the whole process so far, so a later row can't show less than an
// earlier one. Gives -1 when the line is not found.
long peakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return atol(line.c_str() + 6);
  return -1;
}

// A cluster of 'machines' machines in kGroups groups and 10 regions.
void writeCluster(const std::string& dir, int machines) {
  // Both streams are flushed and closed by their destructors, so the files are complete only once
  // this function has returned. A second cluster size overwrites the files of the first.
  std::ofstream cfg(dir + "/Morv_config");
  cfg << "ADMIN_FILE = Morv_admin\nLOG = " << dir << "/log\nRESOURCE_MGR_LIST = m0\nCENTRAL_MANAGER_LIST = m0\n";
  std::ofstream adm(dir + "/Morv_admin");
  for (int r = 0; r < 10; ++r) adm << "region" << r << ": type = region\n   region_mgr_list = m" << r << "\n";
  adm << "default: type = machine\n   max_starters = 2\n";
  for (int g = 0; g < kGroups; ++g) {
    adm << "group" << g << ": type = machine_group\n   region = region" << g % 10 << "\n   machine_list =";
    // Stepping by kGroups puts each machine in exactly one group: group3 lists m3, m503, m1003 and
    // so on.
    for (int m = g; m < machines; m += kGroups) adm << " m" << m;
    adm << "\n   feature = f" << g % 7 << " common\n";
  }
  // The three low parts of the address spell out m in base 256, which keeps addresses distinct for
  // the reverse lookup: m70000 gets 127.2.17.112. Every 50th machine runs a schedd.
  for (int m = 0; m < machines; ++m)
    adm << "m" << m << ": type = machine\n   address = 127." << 1 + m / 65536 << "." << (m / 256) % 256 << "."
        << m % 256 << "\n   schedd_runs_here = " << (m % 50 == 0 ? "true" : "false") << "\n";
  for (int c = 0; c < 20; ++c) adm << "class" << c << ": type = class\n   priority = " << c << "\n";
}

// Loads 'config' into the segment at 'key': buffers, source data, commit.
int loadSegment(const ConfigData& config, const MvConfigStats& stats, key_t key, size_t* bytes) {
  // The buffers are built before the lock is taken, so a configuration that can't be encoded never
  // touches the segment. Returns 0 on success and -1 on any failure; 'bytes' is set only on
  // success.
  std::vector<datum> buffers;
  string why;
  if (buildConfigBuffers(config, 115, &buffers, &why) != 0) return -1;
  MvShmConfig seg(key, SHM_WRITE);
  datum source;
  if (seg.lock() != 0 || seg.attachShm(&why) != 0 || !stats.encode(&source)) return -1;
  seg.updateConfigSourceData(source);
  free(source.dptr);
  // Each buffer is written with its kind, the tag by which readSegment finds its slot again.
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) seg.writeBuffer(buffers[size_t(i)], configBufferKind(i));
  freeConfigBuffers(&buffers);
  if (seg.commit(&why) != 0) return -1;
  // Reached only after a successful commit, so a failed load is not marked complete here.
  seg.setShmMode(SHM_MODE_COMPLETE);
  *bytes = seg.segmentSize();
  return 0;
}

// The reverse of loadSegment: attaches for reading, fetches the tagged buffers and decodes them.
// Null when the segment can't be attached, read or decoded.
std::unique_ptr<ConfigData> readSegment(key_t key) {
  MvShmConfig seg(key, SHM_READ);
  string why;
  datum source;
  std::vector<std::pair<int, datum>> tagged;
  if (seg.attachShm(&why) != 0 || seg.readContents(&source, &tagged, &why) != 0) return nullptr;
  // The source data comes back with the contents but the decoding does not use it.
  free(source.dptr);
  std::vector<datum> buffers(SHM_CONFIG_BUFFER_COUNT);
  // Slots are filled by tag and not by position, because readConfigBuffers gets a plain array in
  // which index i stands for configBufferKind(i).
  for (auto& t : tagged)
    for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i)
      if (configBufferKind(i) == t.first) buffers[size_t(i)] = t.second;
  // The decoding needs the buffers, so they are freed only afterwards.
  std::unique_ptr<ConfigData> data = readConfigBuffers(buffers.data(), int(buffers.size()), &why);
  freeConfigBuffers(&buffers);
  return data;
}

// A daemon's lookups: each machine's group, region, a few settings and its
// address back to the machine. Returns the number of lookups.
long lookups(const ConfigData& c, const std::vector<string>& names) {
  // 'sink' adds up the results so that the compiler can't drop the calls as unused; the test after
  // the loop makes its value count.
  long n = 0, sink = 0;
  for (const string& m : names) {
    const char* name = m.c_str();
    sink += c.machineGroupOf(name) != nullptr;
    sink += c.getString(CFG_MACHINE, name, "region").length();
    sink += c.getInt(CFG_MACHINE, name, "max_starters");
    sink += c.getBool(CFG_MACHINE, name, "schedd_runs_here");
    sink += int(c.getList(CFG_MACHINE, name, "feature").size());
    const ConfigValue* a = c.lookup(CFG_MACHINE, name, "address");
    if (a != nullptr) sink += c.machineByAddress(a->text().c_str()) != nullptr;
    // The address and the way back from it count as one, so 10,000 machines give 60,000 lookups.
    n += 6;
  }
  if (sink == 42) fprintf(stderr, " ");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = atoi(argv[++i]);
    } else {
      sizes.push_back(atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 50000};
  // Both conditions are needed: without root, unshare is not even tried and the benchmark falls
  // back to a key of its own.
  int own_namespace = geteuid() == 0 && unshare(CLONE_NEWIPC) == 0;
  // The low 16 bits of the key come from the process id, so that runs side by side differ: pid
  // 70000 gives 0x6d621170.
  key_t key = own_namespace ? generateShmKey(1) : key_t(0x6d620000 + (getpid() & 0xffff));

  char tmpl[] = "/tmp/morv_config_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  std::string ini = dir + "/odbc.ini";
  // The unnamed stream is closed at the end of this statement, so the file is complete before ODBC
  // looks for it.
  std::ofstream(ini) << "[morv_bench]\nDriver=" MORV_SQLITE_ODBC_DRIVER "\nDatabase=" << dir
                     << "/bench.db\nTimeout=30000\n";
  // Must be set before the first connect, which looks up the data source morv_bench in this file.
  setenv("ODBCINI", ini.c_str(), 1);

  printf("%-44s %9s %10s %10s %12s\n", "operation", "machines", "median ms", "spread ms", "rate/s");
  std::vector<bench::Result> results;
  // Prints a row at once and keeps it for the result lines at the end. 'per_run' is the number of
  // operations in one run, 0 for rows that have no rate.
  auto report = [&](const std::string& op, int machines, const std::vector<double>& ms, double per_run) {
    bench::Result r = bench::Result::of(op, machines, ms, per_run);
    r.peak_rss_kb = peakRssKb();
    printf("%-44s %9d %10.1f %10.1f %12s\n", op.c_str(), machines, r.median_ms, r.spread_ms < 0 ? 0 : r.spread_ms,
           bench::cell(r.rate_per_s, "%.0f").c_str());
    results.push_back(r);
  };

  for (int machines : sizes) {
    writeCluster(dir, machines);
    std::string cfg_path = dir + "/Morv_config";
    MasterConfigData master;
    master._flags = SOURCE_IS_FILES;
    master.config_file = cfg_path.c_str();
    std::vector<double> read_files, load_files, read_seg, read_db, load_db, look_mem, look_seg;
    size_t bytes = 0, contents = 0;
    // Declared outside the loop because the configurations of the last run serve the lookups and
    // the SQLite part below.
    std::unique_ptr<ConfigData> from_files, from_segment;
    for (int r = 0; r < runs; ++r) {
      double t0 = nowMs();
      ConfigReader reader;
      from_files = reader.read(cfg_path.c_str());
      double t1 = nowMs();
      if (from_files == nullptr) {
        fprintf(stderr, "the configuration cannot be read: %s\n", reader.errors()[0].text().c_str());
        return 1;
      }
      if (loadSegment(*from_files, MvConfigStats::forSource(master, from_files->files()), key, &bytes) != 0) {
        fprintf(stderr, "the segment cannot be loaded\n");
        return 1;
      }
      double t2 = nowMs();
      from_segment = readSegment(key);
      double t3 = nowMs();
      if (from_segment == nullptr) return 1;
      read_files.push_back(t1 - t0);
      // Counted from t0, so a load includes reading the files, as a load from SQLite includes
      // reading the database.
      load_files.push_back(t2 - t0);
      read_seg.push_back(t3 - t2);
    }
    {
      MvShmConfig seg(key, SHM_READ);
      string why;
      if (seg.attachShm(&why) == 0) contents = seg.contentsSize();
    }
    std::vector<string> names = from_files->machineNames();
    long per = 0;
    // Alternating which goes first, so that neither gains from the other's
    // warm caches.
    for (int r = 0; r < 2 * runs; ++r) {
      // Even rounds start with the files and odd ones with the segment: 3 runs make 6 rounds, and
      // each side goes first in 3 of them.
      const ConfigData& first = r % 2 ? *from_segment : *from_files;
      const ConfigData& second = r % 2 ? *from_files : *from_segment;
      double t0 = nowMs();
      per = lookups(first, names);
      double t1 = nowMs();
      lookups(second, names);
      double t2 = nowMs();
      (r % 2 ? look_seg : look_mem).push_back(t1 - t0);
      (r % 2 ? look_mem : look_seg).push_back(t2 - t1);
    }

    // The same configuration in SQLite.
    unlink((dir + "/bench.db").c_str());
    DBConnection conn("morv_bench", nullptr, nullptr, nullptr);
    // A failure from here on only replaces the SQLite rows by a single line; the other figures are
    // still reported.
    int db_ready = db_ok(conn.connect()) && DBSchema::create(&conn) == DB_SUCCESS;
    if (db_ready) {
      ConfigDBModel before, after;
      ConfigDB::fromData(*from_files, &after);
      TxObject tx(&conn);
      tx.setAutoCommit(false);
      // The chain stops at the first failure, so the commit comes only after a complete write.
      // ensureCluster must yield 1, the cluster id used by the calls after it.
      db_ready = ConfigDB::ensureCluster(&tx, nullptr) == 1 && ConfigDB::read(&tx, 1, &before) == 0 &&
                 ConfigDB::write(&tx, 1, before, after) == 0 && db_ok(tx.commit());
    }
    // From here the source data describes a database, hence the empty file list passed to
    // forSource below.
    master._flags = SOURCE_IS_DB;
    for (int r = 0; db_ready && r < runs; ++r) {
      double t0 = nowMs();
      TxObject tx(&conn);
      std::vector<string> errors;
      std::unique_ptr<ConfigData> from_db = ConfigDB::load(&tx, 1, &errors);
      double t1 = nowMs();
      if (from_db == nullptr || loadSegment(*from_db, MvConfigStats::forSource(master, {}), key, &bytes) != 0) {
        // One failed run drops the SQLite rows altogether, even if earlier runs succeeded.
        db_ready = 0;
        break;
      }
      double t2 = nowMs();
      read_db.push_back(t1 - t0);
      load_db.push_back(t2 - t0);
    }

    report("configuration read from the files", machines, read_files, 0);
    report("segment load from the files", machines, load_files, 0);
    if (db_ready) {
      report("configuration read from SQLite", machines, read_db, 0);
      report("segment load from SQLite", machines, load_db, 0);
    } else {
      printf("%-44s %9d %10s\n", "SQLite (driver missing or failed)", machines, "-");
    }
    report("configuration read from the segment", machines, read_seg, 0);
    report("lookups, configuration read from the files", machines, look_mem, double(per));
    report("lookups, configuration read from the segment", machines, look_seg, double(per));
    printf("%-44s %9d %10.1f MiB (contents %.1f MiB)\n", "segment size", machines, double(bytes) / 1048576.0,
           double(contents) / 1048576.0);
    bench::Result size;
    size.operation = "segment size (KiB)";
    size.size = machines;
    // The size travels in the field for the median, in KiB as the operation's name says: 50 MiB is
    // stored as 51200.
    size.median_ms = double(bytes) / 1024.0;
    results.push_back(size);
  }
  for (const bench::Result& r : results) r.print();
  // System V segments and semaphores outlive the process, so at a key in the shared namespace they
  // must be removed by hand. A private namespace takes its own with it when the process ends.
  if (!own_namespace) {
    // Without IPC_CREAT this only finds an existing segment, and gives -1 when there is none.
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    int sem = semget(key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) return 1;
  return 0;
}
