// A stand-in of the remote power program for tests. It appends its
// argument vector to $RPOWER_STANDIN_DIR/argv.log (one line, arguments
// separated by tabs) and answers as the resource manager expects:
//   -v                          "rpower <version>" (default 2.8.1)
//   <n1,n2,...> suspend|wake|state -w <s> [-o|-r]
//                               one "<node>: <text>" line per node
// The file $RPOWER_STANDIN_DIR/control changes what it does, one word and
// its arguments a line:
//   version <text>     the version word printed for -v
//   version_exit <n>   exit status of -v
//   fail <node>        that node's line reads "Error: ..." (exit 1)
//   omit <node>        that node gets no line (exit 1)
//   garbage            prints a line that names no node (exit 1)
//   exit <n>           exit status of a run that reports no failure
//   hang               never ends (the caller's deadline must kill it)
//   state <node> <t>   the state text of a node (otherwise what the last
//                      suspend or wake left: suspend or on)
// States left by suspend and wake are kept in $RPOWER_STANDIN_DIR/states.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir() {
  const char* d = getenv("RPOWER_STANDIN_DIR");
  return d != nullptr ? d : "";
}

std::map<std::string, std::string> readStates(const std::string& path) {
  std::map<std::string, std::string> m;
  std::ifstream in(path);
  std::string n, s;
  while (in >> n >> s) m[n] = s;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string d = dir();
  if (!d.empty()) {
    std::ofstream log(d + "/argv.log", std::ios::app);
    for (int i = 0; i < argc; ++i) log << (i ? "\t" : "") << argv[i];
    log << "\n";
  }
  std::string version = "2.8.1";
  int version_exit = 0, exit_status = 0;
  bool hang = false, garbage = false;
  std::set<std::string> fail, omit;
  std::map<std::string, std::string> fixed;
  if (!d.empty()) {
    std::ifstream in(d + "/control");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string word, a, b;
      w >> word >> a >> b;
      if (word == "version") version = a;
      if (word == "version_exit") version_exit = atoi(a.c_str());
      if (word == "fail") fail.insert(a);
      if (word == "omit") omit.insert(a);
      if (word == "garbage") garbage = true;
      if (word == "exit") exit_status = atoi(a.c_str());
      if (word == "hang") hang = true;
      if (word == "state") fixed[a] = b;
    }
  }
  if (argc == 2 && std::string(argv[1]) == "-v") {
    printf("rpower %s\n", version.c_str());
    return version_exit;
  }
  if (hang) {
    for (;;) pause();
  }
  if (argc < 3) {
    fprintf(stderr, "usage: rpower -v | rpower <nodes> suspend|wake|state -w <seconds> [-o|-r]\n");
    return 2;
  }
  if (garbage) {
    printf("rpower: cannot reach the hardware control point\n");
    return 1;
  }
  std::string op = argv[2];
  std::vector<std::string> nodes;
  std::string list = argv[1];
  size_t b = 0;
  for (;;) {
    size_t e = list.find(',', b);
    nodes.push_back(list.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  std::string states_path = d.empty() ? std::string() : d + "/states";
  std::map<std::string, std::string> states = d.empty() ? std::map<std::string, std::string>() : readStates(states_path);
  int rc = exit_status;
  for (const std::string& n : nodes) {
    if (omit.count(n)) {
      rc = 1;
      continue;
    }
    if (fail.count(n)) {
      printf("%s: Error: %s failed on this node\n", n.c_str(), op.c_str());
      rc = 1;
      continue;
    }
    if (op == "state") {
      auto f = fixed.find(n);
      auto s = states.find(n);
      printf("%s: %s\n", n.c_str(), f != fixed.end() ? f->second.c_str() : s != states.end() ? s->second.c_str() : "on");
    } else if (op == "suspend") {
      states[n] = "suspend";
      printf("%s: suspend\n", n.c_str());
    } else if (op == "wake") {
      states[n] = "on";
      printf("%s: on\n", n.c_str());
    } else {
      printf("%s: Error: unknown operation %s\n", n.c_str(), op.c_str());
      rc = 1;
    }
  }
  if (!states_path.empty()) {
    std::ofstream out(states_path + ".tmp");
    for (const auto& s : states) out << s.first << " " << s.second << "\n";
    out.close();
    rename((states_path + ".tmp").c_str(), states_path.c_str());
  }
  return rc;
}
