// Control parameters and their data items.
#include "lib/api/common/ctl_parms.h"

#include <strings.h>

#include "lib/sdo/elements.h"

// Reads the keyword at argv[index] and the words after it. Returns 0 on success, -1 for purge
// without names, -3 for capture without names, -4 for a wrong dumplogs word, and -2 for other
// misuse. A failure leaves ctl_type as it was, but once the keyword has been read the old list is
// already cleared.
int CtlParms::setCtlParms(int argc, char** argv, int index) {
  if (argv == nullptr || index < 0 || index >= argc || argv[index] == nullptr) return -2;
  const char* key = argv[index];
  int rest = argc - index - 1;
  char** words = argv + index + 1;
  // Keywords match in any letter case; names stored in the list keep their spelling.
  auto is = [](const char* a, const char* b) { return strcasecmp(a, b) == 0; };
  // Replaces the list with the words from position from, counted after the keyword.
  auto takeRest = [&](int from) {
    command_list.clear();
    for (int i = from; i < rest; ++i) command_list.insert(string(words[i]));
  };
  command_list.clear();
  // Keywords that take no words.
  struct Plain {
    const char* word;
    CtlType type;
  } plain[] = {{"stop", SHUTDOWN}, {"recycle", RECYCLE}, {"reconfig", REREAD_CONFIG}, {"flush", FLUSH},
               {"suspend", SUSPEND}, {"version", VERSION}, {"ckconfig", CKCONFIG}, {"rmshm", RMSHM}};
  for (const Plain& p : plain) {
    if (!is(key, p.word)) continue;
    if (rest != 0) return -2;
    ctl_type = p.type;
    return 0;
  }
  if (is(key, "start")) {
    if (rest == 0) {
      ctl_type = BOOT;
    } else if (rest == 1 && is(words[0], "drained")) {
      ctl_type = BOOTDRAINED;
      // The word "drained" is also kept in the list, besides selecting the type.
      takeRest(0);
    } else {
      return -2;
    }
    return 0;
  }
  if (is(key, "drain") || is(key, "resume")) {
    bool drain = is(key, "drain");
    if (rest == 0) {
      ctl_type = drain ? DRAIN : RESUME;
    } else if (is(words[0], "schedd")) {
      if (rest != 1) return -2;
      ctl_type = drain ? DRAINSCHEDD : RESUMESCHEDD;
    } else if (is(words[0], "startd")) {
      // With nothing after "startd" the whole startd is meant. Further words are class names:
      // "drain startd small large" gives DRAINCLASS with small and large, as takeRest(1) skips
      // "startd".
      if (rest == 1) {
        ctl_type = drain ? DRAINSTARTD : RESUMESTARTD;
      } else {
        ctl_type = drain ? DRAINCLASS : RESUMECLASS;
        takeRest(1);
      }
    } else {
      return -2;
    }
    return 0;
  }
  if (is(key, "purge")) {
    if (rest == 0) return -1;
    ctl_type = PURGE;
    takeRest(0);
    return 0;
  }
  if (is(key, "capture")) {
    if (rest == 0) return -3;
    ctl_type = CAPTURE;
    takeRest(0);
    return 0;
  }
  if (is(key, "dumplogs")) {
    if (rest == 0) {
      ctl_type = DUMPLOGS;
    } else if (rest == 1 && is(words[0], "buffer")) {
      // This shares its type with plain "dumplogs"; the word "buffer" in the list is what tells
      // them apart.
      ctl_type = DUMPLOGS;
      takeRest(0);
    } else if (rest == 1 && is(words[0], "locks")) {
      ctl_type = DUMPLOCKS;
    } else {
      return -4;
    }
    return 0;
  }
  return -2;
}

int CtlParms::encode(MvStream& s) {
  return CmdParms::encode(s) && route_variable(s, static_cast<MV_Specification>(MV_CtlParmsCommandtype)) &&
         route_variable(s, static_cast<MV_Specification>(MV_CtlParmsCommandlist));
}

Element* CtlParms::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_CtlParmsCommandtype: return Element::allocate_int(static_cast<int>(ctl_type));
    case MV_CtlParmsCommandlist: {
      StringListElement* list = new StringListElement();
      for (int i = 0; i < command_list.size(); ++i) list->values.push_back(command_list[i]);
      return list;
    }
    default: return CmdParms::fetch(spec);
  }
}

int CtlParms::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_CtlParmsCommandtype: {
      int v = -1;
      // The range test precedes the cast and assumes that BOOT is the lowest and DUMPLOCKS the
      // highest type. A type added outside these bounds would be refused here.
      if (e == nullptr || e->type() != MV_IntegerType || !e->to_int(v) || v < BOOT || v > DUMPLOCKS) return 0;
      ctl_type = static_cast<CtlType>(v);
      return 1;
    }
    case MV_CtlParmsCommandlist: {
      // Names go into a local vector first, so a refused or overlong list leaves command_list
      // untouched.
      Vector<string> names(0, 5);
      if (e == nullptr || !e->to_vector(names) || names.size() > kMaxCtlParmsNames) return 0;
      command_list = names;
      return 1;
    }
    default: return CmdParms::do_insert(spec, e);
  }
}
