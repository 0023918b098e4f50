// What the machine status tests share: a reader of query items that answers
// from tables the test fills (so views run on model objects without a
// daemon), and a fixed resource-manager host.
#ifndef MORV_COMMANDS_MVRSTATUS_STATUS_TESTING_H
#define MORV_COMMANDS_MVRSTATUS_STATUS_TESTING_H

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/cmdutil_testing.h"
#include "commands/mvrstatus/machine_records.h"
#include "commands/mvrstatus/status_common.h"
#include "lib/sdo/element.h"

namespace status_testing {

// Stands in for the process-wide data reader and host source while it lives. A test fills the
// tables through the setters, runs the code under test, and lets the destructor put the hooks back
// to null. One instance at a time is the rule: a second one would take over the current pointer,
// and destroying either one clears the hooks for both.
class FakeItems {
 public:
  FakeItems() {
    current() = this;
    mvrstatus::setDataReader(&FakeItems::read);
    mvrstatus::setResmgrHostSource(&FakeItems::host);
  }
  ~FakeItems() {
    mvrstatus::setDataReader(nullptr);
    mvrstatus::setResmgrHostSource(nullptr);
    current() = nullptr;
  }
  void setInt(Element* o, int spec, int v) { ints_[{o, spec}] = v; }
  void setDouble(Element* o, int spec, double v) { doubles_[{o, spec}] = v; }
  void setText(Element* o, int spec, const std::string& v) { texts_[{o, spec}] = v; }
  void setList(Element* o, int spec, const std::vector<std::string>& v) { lists_[{o, spec}] = v; }
  void setInts(Element* o, int spec, const std::vector<int>& v) { int_arrays_[{o, spec}] = v; }
  void setElements(Element* o, int spec, const std::vector<Element*>& v) { elements_[{o, spec}] = v; }
  std::string resmgr_host;

 private:
  using Key = std::pair<Element*, int>;
  // The installed callbacks are static functions and get no object of their own, so they reach the
  // live instance through this pointer. It is null outside an instance's lifetime.
  static FakeItems*& current() {
    static FakeItems* c = nullptr;
    return c;
  }
  // The pointer stays valid only until resmgr_host is changed or the instance goes away.
  static const char* host() { return current()->resmgr_host.c_str(); }
  // Looks the object and spec pair up table by table and writes the type that table holds, so the
  // setter used must match the type the caller expects behind 'value'. If one pair is set in two
  // tables the earlier lookup wins: an int hides a text.
  static int read(void*, Element* o, int spec, void* value) {
    FakeItems* f = current();
    Key k{o, spec};
    if (f->ints_.count(k)) {
      *static_cast<int*>(value) = f->ints_[k];
      return 0;
    }
    if (f->doubles_.count(k)) {
      *static_cast<double*>(value) = f->doubles_[k];
      return 0;
    }
    // Every read makes a new heap copy, so the caller can free what it got and a second read still
    // finds the table's text.
    if (f->texts_.count(k)) {
      *static_cast<char**>(value) = strdup(f->texts_[k].c_str());
      return 0;
    }
    if (f->lists_.count(k)) {
      const std::vector<std::string>& l = f->lists_[k];
      // The extra zeroed slot ends the array with a null pointer: two texts take three slots.
      char** out = static_cast<char**>(calloc(l.size() + 1, sizeof(char*)));
      for (size_t i = 0; i < l.size(); i++) out[i] = strdup(l[i].c_str());
      *static_cast<char***>(value) = out;
      return 0;
    }
    if (f->int_arrays_.count(k)) {
      const std::vector<int>& l = f->int_arrays_[k];
      // The same layout for ints, ended by a 0; the values {4, 7} are handed out as 4, 7, 0.
      int* out = static_cast<int*>(calloc(l.size() + 1, sizeof(int)));
      for (size_t i = 0; i < l.size(); i++) out[i] = l[i];
      *static_cast<int**>(value) = out;
      return 0;
    }
    if (f->elements_.count(k)) {
      const std::vector<Element*>& l = f->elements_[k];
      // Only the pointer array is new; the elements themselves remain the test's objects.
      void** out = static_cast<void**>(calloc(l.size() + 1, sizeof(void*)));
      for (size_t i = 0; i < l.size(); i++) out[i] = l[i];
      mvr_data_list* list = static_cast<mvr_data_list*>(value);
      list->data = out;
      list->cursor = 0;
      return 0;
    }
    // Machine items come from the machine itself.
    return mvrstatus::defaultDataReader(nullptr, o, spec, value);
  }
  std::map<Key, int> ints_;
  std::map<Key, double> doubles_;
  std::map<Key, std::string> texts_;
  std::map<Key, std::vector<std::string>> lists_;
  std::map<Key, std::vector<int>> int_arrays_;
  std::map<Key, std::vector<Element*>> elements_;
};

// A short record as the creator leaves it, texts as malloc copies.
struct ShortRecord {
  mvrstatus::MACH_STATUS_SHORT s = {};
  ShortRecord(const char* name, const char* schedd, const char* startd, int jobq, int sched, double load, int idle,
              const char* arch, const char* opsys) {
    // Heap copies are needed because the destructor passes the record to FreeMachStatusShort; a
    // string literal must not end up there.
    s.name = strdup(name);
    s.schedd_state = strdup(schedd);
    s.startd_state = strdup(startd);
    s.schedd_jobq = jobq;
    s.jobs_scheduled = sched;
    s.load_avg = load;
    s.kbd_idle = idle;
    s.arch = strdup(arch);
    s.op_sys = strdup(opsys);
    // Derived from the exact text: "Down" gives 0, while any other state, such as "Idle" or
    // "down", gives 1. The schedd flag below is 1 whatever schedd_state says.
    s.startd_avail = strcmp(startd, "Down") == 0 ? 0 : 1;
    s.schedd_avail = 1;
  }
  ~ShortRecord() { mvrstatus::FreeMachStatusShort(&s); }
  // A copy would share the text pointers, and both destructors would release them.
  ShortRecord(const ShortRecord&) = delete;
  ShortRecord& operator=(const ShortRecord&) = delete;
};

}  // namespace status_testing

#endif  // MORV_COMMANDS_MVRSTATUS_STATUS_TESTING_H
