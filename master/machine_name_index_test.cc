/*
 * Compares the index with a plain walk: the first test computes the expected machine with
 * Machine::nameCompare instead of listing it, and the index must give the same one. The second
 * covers names that differ only in case or not at all, where the order of adding decides.
 */
#include "master/machine_name_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fwork/machine.h"

namespace {

// The index answers as a walk with Machine::nameCompare over the same
// machines, for exact, case-folded, short and qualified names.
TEST(MachineNameIndexTest, AnswersAsANameCompareWalk) {
  const char* const known[] = {"n1", "Node2.example.org", "n3.a.example", "other"};
  std::vector<std::unique_ptr<Machine>> machines;
  MachineNameIndex index;
  for (const char* n : known) {
    machines.emplace_back(new Machine(string(n), string("127.0.0.1")));
    index.add(string(n), machines.back().get());
  }
  const char* const asked[] = {"n1", "N1", "n1.example.org", "node2", "NODE2.example.org", "node2.other.org",
                               "n3", "n3.a", "n3.a.example.x", "othe", "other.x", "", ".n1", "n", "zz"};
  for (const char* a : asked) {
    SCOPED_TRACE(a);
    Machine* walked = nullptr;
    for (auto& m : machines) {
      // The first match is kept, as the index keeps the first machine added under a key.
      if (walked == nullptr && Machine::nameCompare(m->getName(), string(a)) == 0) walked = m.get();
    }
    EXPECT_EQ(walked, index.find(string(a)));
  }
}

TEST(MachineNameIndexTest, ExactSpellingWinsAndTheFirstMachineKeepsItsName) {
  Machine a(string("Host"), string("127.0.0.1")), b(string("host"), string("127.0.0.2")),
      c(string("host"), string("127.0.0.3"));
  MachineNameIndex index;
  index.add(a.getName(), &a);
  index.add(b.getName(), &b);
  index.add(c.getName(), &c);
  EXPECT_EQ(&b, index.find(string("host")));
  EXPECT_EQ(&a, index.find(string("Host")));
  // "HOST" has no exact entry, so the lower-cased key "host" answers, and 'a' was the first to
  // take it.
  EXPECT_EQ(&a, index.find(string("HOST")));
  index.clear();
  EXPECT_EQ(nullptr, index.find(string("host")));
}

}  // namespace
