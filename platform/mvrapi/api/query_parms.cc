// A query's request and its data items.
#include "lib/api/common/query_parms.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/sdo/elements.h"

namespace {

// Copies the strings into a new element in their order; an empty vector gives an element with no
// values.
StringListElement* listElement(const Vector<string>& v) {
  StringListElement* e = new StringListElement();
  for (int i = 0; i < v.size(); ++i) e->values.push_back(v[i]);
  return e;
}

int isStringList(Element* e) {
  return e != nullptr && e->type() == MV_ArrayType && e->sub_type() == MV_StringType;
}

}  // namespace

QueryParms::QueryParms(CmdType o) : CmdParms(o) {}

QueryParms::~QueryParms() = default;

// The one place that ties list items to their vectors, shared by fetch() and do_insert(). Null
// means the item is not a list and the caller's own switch decides. A new list needs a case here
// and an entry in kItems, or it is not sent.
Vector<string>* QueryParms::listOf(MV_Specification spec) {
  switch (spec) {
    case MV_VarQueryParmsUserList: return &user_list;
    case MV_VarQueryParmsHostList: return &host_list;
    case MV_VarQueryParmsGroupList: return &group_list;
    case MV_VarQueryParmsClassList: return &class_list;
    case MV_VarQueryParmsStepList: return &step_list;
    case MV_VarQueryParmsJobList: return &job_list;
    case MV_VarQueryParmsProcList: return &proc_list;
    case MV_VarQueryParmsReservationList: return &reservation_list;
    case MV_VarQueryParmsBlockList: return &block_list;
    case MV_VarQueryParmsMidplaneList: return &midplane_list;
    case MV_VarQueryParmsETagList: return &etag_list;
    case MV_VarQueryParmsDataFilter: return &data_filter;
    default: return nullptr;
  }
}

int QueryParms::encode(MvStream& s) {
  static const MV_Specification kItems[] = {
      MV_VarQueryParmsFlag,           MV_VarQueryParmsDataFilter,     MV_VarQueryParmsClassList,
      MV_VarQueryParmsGroupList,      MV_VarQueryParmsHostList,       MV_VarQueryParmsJobList,
      MV_VarQueryParmsStepList,       MV_VarQueryParmsUserList,       MV_VarQueryParmsOptions,
      MV_VarQueryParmsEnumVector,     MV_VarQueryParmsProcList,       MV_VarQueryParmsReservationList,
      MV_VarQueryParmsBlockList,      MV_VarQueryParmsMidplaneList,   MV_VarQueryParmsETagList,
  };
  // The base class part goes ahead of the items below, and a failure there ends the encoding.
  if (!CmdParms::encode(s)) return 0;
  for (MV_Specification item : kItems) {
    if (!route_variable(s, item)) return 0;
  }
  return 1;
}

Element* QueryParms::fetch(MV_Specification spec) {
  if (Vector<string>* list = listOf(spec)) return listElement(*list);
  switch (spec) {
    case MV_VarQueryParmsFlag: return Element::allocate_int(flag);
    case MV_VarQueryParmsOptions: return Element::allocate_int(options);
    case MV_VarQueryParmsEnumVector: {
      StringListElement* e = new StringListElement();
      // The numbers travel as text, 25001 as "25001", inside the same kind of element as the
      // string lists; do_insert() turns them back.
      for (int i = 0; i < query_enums.size(); ++i) e->values.push_back(string(query_enums[i]));
      return e;
    }
    default: return CmdParms::fetch(spec);
  }
}

int QueryParms::do_insert(MV_Specification spec, Element* e) {
  if (Vector<string>* list = listOf(spec)) {
    if (!isStringList(e)) return 0;
    // The size is checked before anything is copied, so a list that is too long leaves the member
    // as it was.
    if (static_cast<StringListElement*>(e)->values.size() > size_t(MAX_LIST_ENTRIES)) return 0;
    return e->to_vector(*list) ? 1 : 0;
  }
  switch (spec) {
    case MV_VarQueryParmsFlag:
      // Tests the type first, so text such as "1" is refused and not converted, and the old flag
      // stays.
      return e != nullptr && e->type() == MV_IntegerType && e->to_int(flag);
    case MV_VarQueryParmsOptions:
      return e != nullptr && e->type() == MV_IntegerType && e->to_int(options);
    case MV_VarQueryParmsEnumVector: {
      if (!isStringList(e)) return 0;
      const std::vector<string>& words = static_cast<StringListElement*>(e)->values;
      if (words.size() > size_t(MAX_LIST_ENTRIES)) return 0;
      // Numbers are gathered in a local vector and replace query_enums after the last word has
      // passed; one bad word leaves the earlier list whole. The arguments mean empty, growing by
      // 5.
      Vector<int> items(0, 5);
      for (const string& w : words) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(w.c_str(), &end, 10);
        // Each test catches what the others let through: an empty word would read as 0, "25001x"
        // stops at the x, "-4" parses but is negative, and ERANGE or INT_MAX catches numbers too
        // big for long or int. Leading blanks are accepted, since strtol skips them.
        if (w.length() == 0 || *end != '\0' || errno == ERANGE || v < 0 || v > INT_MAX) return 0;
        items.insert(static_cast<int>(v));
      }
      // Replaces the old list as a whole; nothing is appended to it.
      query_enums = items;
      return 1;
    }
    default:
      return CmdParms::do_insert(spec, e);
  }
}
