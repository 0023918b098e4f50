// A folder of tools for a test: the stand-in checkpoint, migration and
// resume tools (vkcr_tool.cc) and a stand-in starter beside them, so that
// a master whose starter is "<bin()>/Morv_starter" finds the tools there;
// and the record folder the tools write to (MORV_TOOL_DIR, set here for
// the test process and so for what it starts). Scripts say what the next
// runs do; records say how each run was started. Header-only; one test
// thread uses it.
#ifndef MORV_TESTING_TOOLS_TOOL_SCRIPT_H
#define MORV_TESTING_TOOLS_TOOL_SCRIPT_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

class ToolFolder {
 public:
  struct Run {
    int pid = 0;
    int uid = -1, euid = -1, gid = -1;
    bool own_group = false;
    std::string log;                // MV_VKCR_LOG as the tool saw it
    std::vector<std::string> args;  // argv, argv[0] first
  };

  // 'tools': the folder of the stand-in tools; 'starter': a program to
  // stand as the starter (any executable).
  ToolFolder(const std::string& tools, const std::string& starter) {
    char tmpl[] = "/tmp/tools_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/bin").c_str(), 0755);
    mkdir((dir_ + "/rec").c_str(), 0777);
    chmod((dir_ + "/rec").c_str(), 01777);  // the tools run as the job's owner
    for (const char* n : {"mv_vkcr-checkpoint", "mv_vkcr-migrate", "mv_vkcr-resume"}) {
      if (symlink((tools + "/" + n).c_str(), (dir_ + "/bin/" + n).c_str()) != 0) ok_ = false;
    }
    if (symlink(starter.c_str(), (dir_ + "/bin/Morv_starter").c_str()) != 0) ok_ = false;
    setenv("MORV_TOOL_DIR", (dir_ + "/rec").c_str(), 1);
  }
  ~ToolFolder() {
    unsetenv("MORV_TOOL_DIR");
    if (!dir_.empty() && getenv("MORV_KEEP_TEST_DIR") == nullptr) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  bool ok() const { return ok_ && !dir_.empty(); }
  std::string bin() const { return dir_ + "/bin"; }
  std::string starter() const { return bin() + "/Morv_starter"; }

  // The script of the next runs of 'tool' for job 'job' (empty: for any
  // job without a script of its own).
  void script(const std::string& tool, const std::string& job, const std::vector<std::string>& lines) {
    std::string path = dir_ + "/rec/" + tool + (job.empty() ? "" : "." + job) + ".do";
    std::ofstream out(path + ".tmp");
    for (const std::string& l : lines) out << l << "\n";
    out.close();
    rename((path + ".tmp").c_str(), path.c_str());
    chmod(path.c_str(), 0644);
  }

  // The runs of 'tool' recorded so far, in no particular order.
  std::vector<Run> runs(const std::string& tool) const {
    std::vector<Run> out;
    DIR* d = opendir((dir_ + "/rec").c_str());
    if (d == nullptr) return out;
    std::string prefix = tool + ".";
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, prefix.size(), prefix) != 0 || n.size() < 4 || n.compare(n.size() - 4, 4, ".rec") != 0) continue;
      Run r;
      r.pid = atoi(n.c_str() + prefix.size());
      std::ifstream in(dir_ + "/rec/" + n);
      std::string l;
      while (std::getline(in, l)) {
        if (l.compare(0, 4, "uid ") == 0) sscanf(l.c_str(), "uid %d %d", &r.uid, &r.euid);
        if (l.compare(0, 4, "gid ") == 0) sscanf(l.c_str(), "gid %d", &r.gid);
        if (l == "pgid own") r.own_group = true;
        if (l.compare(0, 4, "log ") == 0) r.log = l.substr(4);
        if (l.compare(0, 4, "arg ") == 0) r.args.push_back(l.substr(4));
      }
      out.push_back(r);
    }
    closedir(d);
    return out;
  }

  // Waits until the run 'pid' of 'tool' has played its "ready" line.
  bool waitReady(const std::string& tool, int pid, int timeout_ms) const {
    std::string path = dir_ + "/rec/" + tool + "." + std::to_string(pid) + ".ready";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (access(path.c_str(), F_OK) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Waits until 'tool' has run 'n' times; false at the deadline.
  bool waitRuns(const std::string& tool, size_t n, int timeout_ms) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (runs(tool).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::string dir_;
  bool ok_ = true;
};

#endif  // MORV_TESTING_TOOLS_TOOL_SCRIPT_H
