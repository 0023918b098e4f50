// Command parameters and their data items.
#include "lib/api/common/cmd_parms.h"

#include "lib/sdo/elements.h"

CmdParms::CmdParms(CmdType o) : parm_vector(0, 5), origin(o) {}

CmdParms::~CmdParms() {
  // This object owns the element given to setOwnedObject, so it must be discarded here and by
  // nobody else.
  if (owned != nullptr) Element::discard(owned);
  owned = nullptr;
}

void CmdParms::setOwnedObject(Element* e) {
  // Passing the element already held must not discard it, or a dead pointer would be stored.
  // Passing null discards the held one.
  if (owned != nullptr && owned != e) Element::discard(owned);
  owned = e;
}

int CmdParms::encode(MvStream& s) {
  return route_variable(s, static_cast<MV_Specification>(MV_VarCmdParmsUserName)) &&
         route_variable(s, static_cast<MV_Specification>(MV_VarCmdParmsUid));
}

Element* CmdParms::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarCmdParmsUserName: return Element::allocate_string(user_name);
    case MV_VarCmdParmsUid: return Element::allocate_int(static_cast<int>(uid));
    default: return Context::fetch(spec);
  }
}

int CmdParms::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarCmdParmsUserName:
      return e != nullptr && e->type() == MV_StringType && e->to_string(user_name);
    case MV_VarCmdParmsUid: {
      int v = -1;
      // The kind is checked before conversion, and a refusal returns 0 with uid unchanged.
      if (e == nullptr || e->type() != MV_IntegerType || !e->to_int(v)) return 0;
      // The uid travels as a signed int; casting back restores it, so 4294967294 goes out as -2
      // and returns intact.
      uid = static_cast<uid_t>(v);
      return 1;
    }
    default:
      return Context::do_insert(spec, e);
  }
}
