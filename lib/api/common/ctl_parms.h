// The parameters of a control request (start, stop, drain, resume and the
// like) that the control command sends to a master and the master relays to
// its daemons: the control type and, for class requests, the class names,
// on top of the common command parameters (who asks). Travels as one
// element of kind MV_CtlParmsType; reference counted, so every relay that
// carries it holds it until it is destroyed. Not shared between threads
// while it is filled.
#ifndef MORV_LIB_API_COMMON_CTL_PARMS_H
#define MORV_LIB_API_COMMON_CTL_PARMS_H

#include "lib/api/common/cmd_parms.h"

// Control types; the values travel on the wire.
enum CtlType {
  BOOT = 0,
  SHUTDOWN = 1,
  RECYCLE = 2,
  REREAD_CONFIG = 3,
  DRAIN = 4,
  DRAINSTARTD = 5,
  DRAINSCHEDD = 6,
  DRAINCLASS = 7,
  FLUSH = 8,
  PURGE = 9,
  SUSPEND = 10,
  RESUME = 11,
  RESUMESTARTD = 12,
  RESUMESCHEDD = 13,
  RESUMECLASS = 14,
  CAPTURE = 15,
  VERSION = 16,
  PURGESCHEDD = 17,
  BOOTDRAINED = 18,
  DUMPLOGS = 19,
  CKCONFIG = 20,
  RMSHM = 21,
  DUMPLOCKS = 22,
};

// Data items of the control part.
enum {
  MV_CtlParmsCommandtype = 7001,
  MV_CtlParmsCommandlist = 7002,
};

// The most names a control request carries; a longer list read from a
// stream fails the decoding.
constexpr int kMaxCtlParmsNames = 65536;

class CtlParms : public CmdParms {
 public:
  explicit CtlParms(CmdType origin = CMD_FROM_USER) : CmdParms(origin) {}
  ~CtlParms() override {}

  MV_Type sub_type() const override { return MV_CtlParmsType; }
  const char* type_name() const override { return "CtlParms"; }
  static Context* createNew() { return new CtlParms(); }

  // The control type (BOOT when none was set or decoded).
  CtlType getType() const { return ctl_type; }
  void setType(CtlType t) { ctl_type = t; }
  // The class names of DRAINCLASS and RESUMECLASS, and any other words.
  Vector<string>& commandList() { return command_list; }

  // Reads the control keyword argv[index] and the words after it into the
  // type and the word list (any letter case): start [drained], stop,
  // recycle, reconfig, drain [schedd | startd [classes | allclasses]],
  // resume [schedd | startd [classes | allclasses]], flush, suspend,
  // purge machines, capture event, version, ckconfig, rmshm,
  // dumplogs [buffer | locks]. 0 on success; -1 a purge without machines,
  // -2 an unknown keyword or word, -3 a capture without an event name, -4 a
  // word after dumplogs that is neither buffer nor locks.
  int setCtlParms(int argc, char** argv, int index);

  // The common items, then the type and the name list.
  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  Element* fetch(const char* item) override { return Context::fetch(item); }
  int do_insert(MV_Specification spec, Element* e) override;

 private:
  CtlType ctl_type = BOOT;
  Vector<string> command_list{0, 5};
};

#endif  // MORV_LIB_API_COMMON_CTL_PARMS_H
