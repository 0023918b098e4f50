/*
 * Turns the sizes in a SimLayout into the folders and the three text files a resource manager
 * starts from. write() first asks check(), then makes the folders, builds the texts in memory and
 * puts each file in place by a rename. Groups, regions, region managers and schedds are all placed
 * by arithmetic on 0-based machine indexes, so equal layouts give equal files. simAddress() and
 * simMachineName() depend on the index alone, so other code can derive the same hosts without
 * reading the files.
 */
#include "bench/cluster_sim/sim_layout.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

bool makeDir(const std::string& path, std::string* why) {
  // A folder that already exists is accepted, so a layout can be written again to the same place.
  // Only the last level is made; the parent must exist.
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  if (why) *why = path + ": " + strerror(errno);
  return false;
}

// Writes beside the target and renames over it, so a reader finds either the old file or the
// complete new one.
bool writeFile(const std::string& path, const std::string& text, std::string* why) {
  std::string tmp = path + ".new";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // Closed before the test, because a full disk may show only when the buffer is flushed.
    out.close();
    if (!out) {
      if (why) *why = tmp + ": cannot be written";
      return false;
    }
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    if (why) *why = path + ": " + strerror(errno);
    return false;
  }
  return true;
}

// A name is safe in the files when it is made of letters, digits and ._-.
bool plainWord(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast is needed because isalnum() is undefined for negative values, which a plain char
    // can hold.
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Counts in base 250 with every part raised by one. Index 251 gives z = 2, y = 2, x = 1, so
// 127.1.2.2. As x starts at 1, the result cannot meet rm1's 127.0.0.1.
std::string simAddress(int index) {
  int z = index % 250 + 1;
  int y = (index / 250) % 250 + 1;
  int x = index / (250 * 250) + 1;
  return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

std::string simMachineName(int index) {
  char buf[32];
  // Five digits are a minimum, not a limit: index 99999 gives node100000, so names stay distinct.
  snprintf(buf, sizeof buf, "node%05d", index + 1);
  return buf;
}

// The order matters: once regions is at least 1 and groups at least regions, the division below
// cannot be by zero.
std::string SimLayout::check() const {
  if (machines < 1 || machines > kSimMaxMachines) return "machines must be from 1 to " + std::to_string(kSimMaxMachines);
  if (regions < 1 || regions > machines) return "regions must be from 1 to the number of machines";
  if (groups < regions || groups > machines) return "groups must be from the number of regions to the number of machines";
  // Rounds up to the size of the largest group: 10,001 machines in 2 groups make 5,001, one too
  // many.
  if ((machines + groups - 1) / groups > kSimMaxGroupMachines)
    return "at most " + std::to_string(kSimMaxGroupMachines) + " machines per group (the length of a machine_list)";
  if (schedds < 0 || schedds > machines) return "schedds must be from 0 to the number of machines";
  if (dir.empty() || dir[0] != '/') return "the directory must be an absolute path";
  if (dir.find_first_of(" \t\n\\#$") != std::string::npos) return "the directory may not hold blanks, \\, # or $";
  if (port < 1 || port > 65535 || master_port < 1 || master_port > 65535 || schedd_port < 1 || schedd_port > 65535)
    return "ports must be from 1 to 65535";
  if (!plainWord(admin)) return "the administrator must be a plain user name";
  return std::string();
}

bool SimLayout::write(std::string* why) const {
  std::string bad = check();
  if (!bad.empty()) {
    if (why) *why = bad;
    return false;
  }
  // The empty entry comes first and makes the folder itself, which the others need as their
  // parent.
  for (const char* sub : {"", "/log", "/spool", "/comm"}) {
    if (!makeDir(dir + sub, why)) return false;
  }

  std::ostringstream cfg;
  cfg << "# A simulated cluster of " << machines << " machines in " << groups << " machine groups and "
      << regions << " regions.\n"
      << "LOG = " << dir << "/log\n"
      << "SPOOL = " << dir << "/spool\n"
      << "COMM = " << dir << "/comm\n"
      << "RESOURCE_MGR_LIST = rm1\n"
      << "CENTRAL_MANAGER_LIST = rm1\n"
      << "MORV_ADMIN = " << admin << "\n"
      << "RESOURCE_MGR_STREAM_PORT = " << port << "\n"
      << "MASTER_STREAM_PORT = " << master_port << "\n"
      << "SCHEDD_STREAM_PORT = " << schedd_port << "\n"
      << "MACHINE_UPDATE_INTERVAL = " << update_interval << "\n"
      << "RESOURCE_MGR_DEBUG = " << debug << "\n"
      << "MAX_RESOURCE_MGR_LOG = 0\n"
      << "ADMIN_FILE = Morv_admin\n";

  // Machine i belongs to group i % groups; group g to region g % regions,
  // so every region has at least one group.
  std::vector<std::vector<int>> members(groups);
  // Deals the machines out in turn, so group sizes differ by at most one: with 7 machines in 3
  // groups, the first gets 0, 3 and 6.
  for (int i = 0; i < machines; ++i) members[i % groups].push_back(i);
  auto regionOfGroup = [&](int g) { return g % regions; };
  auto regionName = [](int r) { return "region" + std::to_string(r + 1); };
  // The region manager of region r: the first machine of its first group.
  std::vector<int> manager(regions, -1);
  for (int g = 0; g < groups; ++g) {
    int r = regionOfGroup(g);
    // No group is empty, since there are at most as many groups as machines. The first group of
    // region r is group r, whose first member is machine r.
    if (manager[r] < 0) manager[r] = members[g][0];
  }
  // Schedds: spread evenly over the machine indexes.
  std::vector<bool> schedd(machines, false);
  // The product is formed as a long because it can exceed an int. With 7 machines and 2 schedds
  // the marks fall on 0 and 3; since schedds never exceed machines, no two fall together.
  for (int s = 0; s < schedds; ++s) schedd[static_cast<long>(s) * machines / schedds] = true;

  std::ostringstream admin_text;
  for (int r = 0; r < regions; ++r) {
    admin_text << regionName(r) << ": type = region\n   region_mgr_list = " << simMachineName(manager[r]) << "\n";
  }
  // The default turns schedds off, so only the machines marked above need a line of their own.
  admin_text << "\ndefault: type = machine\n   schedd_runs_here = false\n   startd_runs_here = true\n\n";
  for (int g = 0; g < groups; ++g) {
    admin_text << "group" << (g + 1) << ": type = machine_group\n   region = " << regionName(regionOfGroup(g))
               << "\n   machine_list =";
    int n = 0;
    for (int i : members[g]) {
      // A backslash after every eighth name continues the list, which keeps the physical lines
      // short within one logical line.
      admin_text << (n > 0 && n % 8 == 0 ? " \\\n     " : " ") << simMachineName(i);
      ++n;
    }
    admin_text << "\n";
  }
  admin_text << "\nrm1: type = machine\n   address = 127.0.0.1\n   startd_runs_here = false\n";
  for (int i = 0; i < machines; ++i) {
    admin_text << simMachineName(i) << ": type = machine\n   address = " << simAddress(i) << "\n";
    if (schedd[i]) admin_text << "   schedd_runs_here = true\n";
  }
  std::string master = "MorvDB = none\nMorvConfig = " + dir + "/Morv_config\n";
  // Stops at the first failure, so the master file, which points to the configuration, is written
  // only after the other two are in place.
  return writeFile(dir + "/Morv_config", cfg.str(), why) && writeFile(dir + "/Morv_admin", admin_text.str(), why) &&
         writeFile(dir + "/Morv.cfg", master, why);
}
