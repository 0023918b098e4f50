// Checkpoint parameters and their data items.
#include "lib/api/common/ckpt_parms.h"

#include <cstdlib>

#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/vector.h"

namespace {

// A null element or one of another type gives 0 before any conversion is tried, which do_insert
// passes on as a refusal.
int takeString(Element* e, string& out) { return e != nullptr && e->type() == MV_StringType && e->to_string(out); }

int takeInt(Element* e, int& out) { return e != nullptr && e->type() == MV_IntegerType && e->to_int(out); }

}  // namespace

// The && chain stops at the first item that fails, so later items are not routed and the result is
// 0.
int CkptParms::encode(MvStream& s) {
  return CmdParms::encode(s) && route_variable(s, static_cast<MV_Specification>(MV_VarCkptParmsStepId)) &&
         route_variable(s, static_cast<MV_Specification>(MV_VarCkptParmsCkptType));
}

// Allocates a new element for each call, which the caller must deallocate. Items not known here go
// to the base class.
Element* CkptParms::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarCkptParmsStepId: return Element::allocate_string(step_id);
    case MV_VarCkptParmsCkptType: return Element::allocate_int(static_cast<int>(ckpt_kind));
    default: return CmdParms::fetch(spec);
  }
}

int CkptParms::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarCkptParmsStepId: return takeString(e, step_id);
    case MV_VarCkptParmsCkptType: {
      int v = 0;
      // The value is read into a local and checked against CKPT_NONE to CKPT_ABORT first, so a
      // refused number leaves ckpt_kind as it was and no value outside the range is cast to the
      // enumeration.
      if (!takeInt(e, v) || v < CKPT_NONE || v > CKPT_ABORT) return 0;
      ckpt_kind = static_cast<ckpt_type>(v);
      return 1;
    }
    default: return CmdParms::do_insert(spec, e);
  }
}

VelkorCkptParms::~VelkorCkptParms() {
  if (cred != nullptr) cred->rel_ref("virtual VelkorCkptParms::~VelkorCkptParms()");
  cred = nullptr;
}

// The new reference is taken before the old one is released, and setting the same credential again
// leaves its count alone. Null just drops the one held. Taking and releasing use one label text,
// the destructor's included, so the labels pair up.
void VelkorCkptParms::credential(Context* c) {
  if (c == cred) return;
  if (c != nullptr) c->get_ref("virtual VelkorCkptParms::~VelkorCkptParms()");
  if (cred != nullptr) cred->rel_ref("virtual VelkorCkptParms::~VelkorCkptParms()");
  cred = c;
}

int VelkorCkptParms::encode(MvStream& s) {
  // The time limit travels as three texts: its name, soft and hard values.
  Vector<string> limit(0, 3);
  limit[0] = ckpt_time_limit.name();
  limit[1] = string(static_cast<int64_t>(ckpt_time_limit.soft()));
  limit[2] = string(static_cast<int64_t>(ckpt_time_limit.hard()));
  int ok = CkptParms::encode(s) && route_variable(s, static_cast<MV_Specification>(MV_VarVelkorCkptParmsVelkorJobID)) &&
           route_variable(s, static_cast<MV_Specification>(MV_VarVelkorCkptParmsCkptDir)) &&
           route_variable(s, static_cast<MV_Specification>(MV_VarVelkorCkptParmsSoftLimitExceeded)) &&
           route_variable(s, static_cast<MV_Specification>(MV_VarVelkorCkptParmsScheddHostName)) &&
           route_item(s, static_cast<MV_Specification>(MV_VarVelkorCkptParmsCkptTimeLimit), limit);
  // The credential goes last, as its item number followed by the object. When none is set the item
  // is left out, and encoding still succeeds.
  if (ok && cred != nullptr) {
    int item = MV_VarVelkorCkptParmsCredential;
    Element* e = cred;
    ok = s.route(item) && s.route(e);
  }
  return ok;
}

// Only the time limit needs its own decoding, as it arrives as a vector of texts; other items go
// to the base class.
int VelkorCkptParms::decode(MV_Specification spec, MvStream& s) {
  if (static_cast<int>(spec) != MV_VarVelkorCkptParmsCkptTimeLimit) return CkptParms::decode(spec, s);
  Vector<string> limit(0, 3);
  if (Context::decode_item(s, limit) == 0) return 0;
  if (limit.size() >= 3) {
    ckpt_time_limit.setName(limit[0]);
    // setLimit takes the hard value first, while the texts carry the soft one first. A soft limit
    // of 300 and a hard one of 600 travel as name, "300", "600" and are set with (600, 300). A
    // shorter vector leaves the limit unchanged but still counts as decoded.
    ckpt_time_limit.setLimit(atoll(limit[2].c_str()), atoll(limit[1].c_str()));
  }
  return 1;
}

// The time limit and the credential have no case here, because encode() routes both directly.
Element* VelkorCkptParms::fetch(MV_Specification spec) {
  switch (static_cast<int>(spec)) {
    case MV_VarVelkorCkptParmsVelkorJobID: return Element::allocate_string(velkor_job_id);
    case MV_VarVelkorCkptParmsCkptDir: return Element::allocate_string(ckpt_dir);
    case MV_VarVelkorCkptParmsSoftLimitExceeded: return Element::allocate_int(soft_limit_exceeded);
    case MV_VarVelkorCkptParmsScheddHostName: return Element::allocate_string(schedd_host);
    default: return CkptParms::fetch(spec);
  }
}

int VelkorCkptParms::do_insert(MV_Specification spec, Element* e) {
  switch (static_cast<int>(spec)) {
    case MV_VarVelkorCkptParmsVelkorJobID: return takeString(e, velkor_job_id);
    case MV_VarVelkorCkptParmsCkptDir: return takeString(e, ckpt_dir);
    case MV_VarVelkorCkptParmsSoftLimitExceeded: return takeInt(e, soft_limit_exceeded);
    case MV_VarVelkorCkptParmsScheddHostName: return takeString(e, schedd_host);
    case MV_VarVelkorCkptParmsCredential:
      // Kept only when it is a credential.
      if (e == nullptr || e->type() != MV_ContextType || e->sub_type() != MV_CredentialType) return 0;
      credential(static_cast<Context*>(e));
      return 1;
    default: return CkptParms::do_insert(spec, e);
  }
}
