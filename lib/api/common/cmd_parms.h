// The parameter object that a command transaction carries: where the command
// comes from and who asks. The query parameters (query_parms.h) and the
// checkpoint and migration parameters build on it. A context of the object
// model, so it travels as one element; not shared between threads.
#ifndef MORV_LIB_API_COMMON_CMD_PARMS_H
#define MORV_LIB_API_COMMON_CMD_PARMS_H

#include <sys/types.h>

#include "lib/sdo/context.h"
#include "lib/util/mvstring.h"
#include "lib/util/vector.h"

// Origin of a command.
enum CmdType { CMD_FROM_USER = 0, CMD_FROM_CM = 1, CMD_FROM_SCHEDD = 2, CMD_FROM_STARTD = 3 };

// Data items of the CmdParms part: the requesting user and its uid.
enum {
  MV_VarCmdParmsORIGIN = 36000,
  MV_VarCmdParmsUserName = 36001,
  MV_VarCmdParmsUid = 36002,
  MV_VarCmdParmsMAX = 36003,
};

class CmdParms : public Context {
 public:
  explicit CmdParms(CmdType origin);
  // Deletes the owned object, then the members.
  ~CmdParms() override;

  const char* type_name() const override { return "CmdParms"; }

  CmdType getType() const { return origin; }
  const string& getName() const { return user_name; }
  void setName(const string& name) { user_name = name; }
  uid_t getUid() const { return uid; }
  void setUid(uid_t u) { uid = u; }

  Vector<string>& parmVector() { return parm_vector; }
  // An object that the parameters own and delete (a credential, a request
  // record), or null. Replacing it deletes the old one.
  Element* ownedObject() const { return owned; }
  void setOwnedObject(Element* e);

  int encode(MvStream& s) override;
  Element* fetch(MV_Specification spec) override;
  int do_insert(MV_Specification spec, Element* e) override;

 protected:
  Vector<string> parm_vector;
  string user_name;
  Element* owned = nullptr;
  CmdType origin;
  uid_t uid = uid_t(-1);
};

#endif  // MORV_LIB_API_COMMON_CMD_PARMS_H
