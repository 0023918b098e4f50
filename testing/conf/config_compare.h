// A test's check that two configurations say the same: every stanza with
// every value (text, typed forms, file and line), the built-in defaults of
// the cluster keywords, and the machine lookups.
#ifndef MORV_TESTING_CONF_CONFIG_COMPARE_H
#define MORV_TESTING_CONF_CONFIG_COMPARE_H

#include <gtest/gtest.h>

#include <string>

#include "lib/config/config_data.h"

// Two nulls count as equal, and a null on one side only is a failure. The ASSERT checks return
// from this function alone, so the caller goes on to its next value. Keywords are compared as
// pointers: both values must refer to the same keyword entry.
inline void expectSameValue(const ConfigValue* a, const ConfigValue* b, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a == nullptr) return;
  EXPECT_EQ(a->keyword(), b->keyword());
  EXPECT_STREQ(a->text().c_str(), b->text().c_str());
  EXPECT_STREQ(a->file().c_str(), b->file().c_str());
  EXPECT_EQ(a->line(), b->line());
  EXPECT_EQ(a->rangeLow(), b->rangeLow());
  EXPECT_EQ(a->rangeHigh(), b->rangeHigh());
  ASSERT_EQ(a->asList().size(), b->asList().size());
  for (size_t i = 0; i < a->asList().size(); ++i)
    EXPECT_STREQ(a->asList()[i].c_str(), b->asList()[i].c_str());
}

// Stanzas and their values are paired by position, so the same content in another order fails. A
// failed ASSERT in this body ends the whole comparison, because the indexing after it relies on
// equal counts.
inline void expectSameConfig(const ConfigData& a, const ConfigData& b) {
  for (int k = 0; k < CFG_KIND_COUNT; ++k) {
    ConfigStanzaKind kind = ConfigStanzaKind(k);
    std::vector<const ConfigStanza*> sa = a.stanzas(kind), sb = b.stanzas(kind);
    ASSERT_EQ(sa.size(), sb.size()) << configKindName(kind);
    for (size_t i = 0; i < sa.size(); ++i) {
      std::string where = std::string(configKindName(kind)) + " " + sa[i]->name().c_str();
      EXPECT_STREQ(sa[i]->name().c_str(), sb[i]->name().c_str());
      EXPECT_STREQ(sa[i]->file().c_str(), sb[i]->file().c_str()) << where;
      EXPECT_EQ(sa[i]->line(), sb[i]->line()) << where;
      EXPECT_EQ(sa[i]->changeMarks(), sb[i]->changeMarks()) << where;
      ASSERT_EQ(sa[i]->count(), sb[i]->count()) << where;
      for (int j = 0; j < sa[i]->count(); ++j) expectSameValue(&sa[i]->at(j), &sb[i]->at(j), where);
      // Every keyword of the kind, inherited values and defaults included.
      for (int n = 0; configKeywordAt(n) != nullptr; ++n) {
        const char* kw = configKeywordAt(n)->name;
        string sa_src, sb_src;
        // Looking up by name also covers values the stanza does not hold itself. A keyword unset
        // on both sides gives two nulls and passes; the source strings catch equal values that
        // come from different places.
        const ConfigValue* va = a.lookup(kind, sa[i]->name().c_str(), kw, &sa_src);
        const ConfigValue* vb = b.lookup(kind, sb[i]->name().c_str(), kw, &sb_src);
        expectSameValue(va, vb, where + " " + kw);
        EXPECT_STREQ(sa_src.c_str(), sb_src.c_str()) << where << " " << kw;
      }
    }
  }
  std::vector<string> ma = a.machineNames(), mb = b.machineNames();
  // Only the counts are compared here; the names of a then serve as keys for the lookups in b.
  ASSERT_EQ(ma.size(), mb.size());
  for (const string& m : ma) {
    const ConfigStanza* ga = a.machineGroupOf(m.c_str());
    const ConfigStanza* gb = b.machineGroupOf(m.c_str());
    ASSERT_EQ(ga == nullptr, gb == nullptr) << m.c_str();
    if (ga != nullptr) {
      EXPECT_STREQ(ga->name().c_str(), gb->name().c_str());
    }
    const ConfigValue* addr = a.lookup(CFG_MACHINE, m.c_str(), "address");
    if (addr != nullptr) {
      // The result from b is held against the machine's own name, not against what a finds for the
      // address. Two machines sharing one address would therefore fail for one of them, even with
      // identical configurations. The ASSERT guards the dereference on the next line.
      ASSERT_NE(nullptr, b.machineByAddress(addr->text().c_str())) << m.c_str();
      EXPECT_STREQ(m.c_str(), b.machineByAddress(addr->text().c_str())->name().c_str());
    }
    for (const string& alias : a.getList(CFG_MACHINE, m.c_str(), "alias")) {
      ASSERT_NE(nullptr, b.machineByName(alias.c_str())) << alias.c_str();
      EXPECT_STREQ(m.c_str(), b.machineByName(alias.c_str())->name().c_str());
    }
  }
  // File lists must also agree in order, since they are compared index by index.
  ASSERT_EQ(a.files().size(), b.files().size());
  for (size_t i = 0; i < a.files().size(); ++i)
    EXPECT_STREQ(a.files()[i].c_str(), b.files()[i].c_str());
}

#endif  // MORV_TESTING_CONF_CONFIG_COMPARE_H
