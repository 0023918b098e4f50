// Control parameters and their data items.
#include "lib/api/common/ctl_parms.h"

#include "lib/sdo/elements.h"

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
      if (e == nullptr || e->type() != MV_IntegerType || !e->to_int(v) || v < BOOT || v > DUMPLOCKS) return 0;
      ctl_type = static_cast<CtlType>(v);
      return 1;
    }
    case MV_CtlParmsCommandlist: {
      Vector<string> names(0, 5);
      if (e == nullptr || !e->to_vector(names) || names.size() > kMaxCtlParmsNames) return 0;
      command_list = names;
      return 1;
    }
    default: return CmdParms::do_insert(spec, e);
  }
}
