// Two network namespaces of a test's own, joined by veth pairs: the region
// manager's ("d") and one startd host's ("s"); pair i gives d the address
// 10.<base>.<i+1>.1/24 and s 10.<base>.<i+1>.2/24, so each pair is a subnet
// of its own. Both namespaces have their loopback up. Made with the `ip`
// program (an argument vector, no shell), removed by the destructor.
// Needs root; available() says whether it could be built.
#ifndef MORV_TESTING_REGMGR_NETNS_LAB_H
#define MORV_TESTING_REGMGR_NETNS_LAB_H

#include <functional>
#include <string>
#include <vector>

class NetnsLab {
 public:
  explicit NetnsLab(int pairs);
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Why the lab is missing (not root, no `ip`, a failed step); empty when
  // it is there.
  const std::string& missing() const { return missing_; }
  bool available() const { return missing_.empty(); }

  const std::string& daemonNs() const { return d_; }
  const std::string& startdNs() const { return s_; }
  std::string daemonAddress(int pair) const;
  std::string startdAddress(int pair) const;
  // The path of a namespace, for setns.
  static std::string path(const std::string& ns) { return "/var/run/netns/" + ns; }

  // Sets the startd side of pair 'pair' down or up.
  bool link(int pair, bool up);
  // Runs 'f' on a new thread inside namespace 'ns' and waits for it.
  static bool runIn(const std::string& ns, const std::function<void()>& f);
  // Moves the calling thread into 'ns'; false on failure.
  static bool enter(const std::string& ns);

 private:
  static bool ip(const std::vector<std::string>& args);

  int pairs_;
  int base_;
  std::string d_, s_, missing_;
};

#endif  // MORV_TESTING_REGMGR_NETNS_LAB_H
