// Collectors of argument words and the split of identifiers into job and
// step names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/cmdutil.h"
#include "commands/cmdutil_platform.h"
#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

namespace {

// Room of a new list (entries, not counting the terminator) and its growth.
const int kFirstRoom = 128;
const int kGrowBy = 32;
// Longest schedd host name that a job or step name is built from.
const size_t kMaxHostName = 255;

void noMemory() {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 10, "%1$s: 2512-010 Unable to allocate memory.\n",
           cmdutil_program_name());
}

bool isOptionWord(const char* word) { return word[0] == '-'; }

// A null-terminated list of heap strings under construction.
class StringList {
 public:
  ~StringList() { FreeStrings(items_); }

  bool start() {
    items_ = static_cast<char**>(calloc(kFirstRoom + 1, sizeof(char*)));
    room_ = items_ != nullptr ? kFirstRoom : 0;
    return items_ != nullptr;
  }
  // Takes 's' (a heap copy) into the list; false, freeing it, when the list
  // cannot grow.
  bool add(char* s) {
    if (count_ == room_ && !grow()) {
      free(s);
      return false;
    }
    items_[count_++] = s;
    return true;
  }
  int count() const { return count_; }
  // Hands the list to the caller.
  char** release() {
    char** items = items_;
    items_ = nullptr;
    return items;
  }

 private:
  // 32 more entries; the 33 pointers from the count onward are cleared, so
  // the terminator follows the last entry.
  bool grow() {
    void* more = realloc(items_, (room_ + kGrowBy + 1) * sizeof(char*));
    if (more == nullptr) return false;
    items_ = static_cast<char**>(more);
    memset(items_ + count_, 0, (kGrowBy + 1) * sizeof(char*));
    room_ += kGrowBy;
    return true;
  }

  char** items_ = nullptr;
  int count_ = 0;
  int room_ = 0;
};

// The words from the cursor up to the next option word or the end, copied
// or (with 'adjust') through adjustHostName.
char** collectWords(char*** argv, bool adjust, int* len) {
  if (len != nullptr) *len = 0;
  if (argv == nullptr || *argv == nullptr || **argv == nullptr) return nullptr;
  StringList list;
  if (!list.start()) {
    noMemory();
    return nullptr;
  }
  char** cur = *argv;
  for (; *cur != nullptr && !isOptionWord(*cur); cur++) {
    char* copy;
    if (adjust) {
      string name(*cur);
      adjustHostName(name);
      copy = strdup(name.c_str());
    } else {
      copy = strdup(*cur);
    }
    if (copy == nullptr || !list.add(copy)) {
      noMemory();
      return nullptr;  // the cursor stays where it was
    }
  }
  *argv = cur;
  if (len != nullptr) *len = list.count();
  return list.release();
}

// The identifier collectors. 'cut_at' ends each word in place at an at-sign
// that follows some other character; 'stop_at_option' ends the list at an
// option word.
int collectProcs(char*** argv, PROC_ID** list, int* list_size, bool cut_at, bool stop_at_option) {
  if (list_size != nullptr) *list_size = 0;
  if (list == nullptr) return 0;
  *list = nullptr;
  PROC_ID* ids = static_cast<PROC_ID*>(calloc(kFirstRoom + 1, sizeof(PROC_ID)));
  if (ids == nullptr) {
    noMemory();
    return 0;
  }
  int count = 0;
  int room = kFirstRoom;
  char** cur = argv != nullptr ? *argv : nullptr;
  for (; cur != nullptr && *cur != nullptr && !(stop_at_option && isOptionWord(*cur)); cur++) {
    char* word = *cur;
    if (cut_at) {
      // strtok_r skips leading at-signs and ends the token at the next one;
      // the word itself is what is converted, so leading at-signs stay.
      char* save = nullptr;
      strtok_rx(word, "@", &save);
    }
    PROC_ID* id = ConvertToProcId(word);
    if (id == nullptr) {
      dprintfx(D_ALWAYS | D_CATALOG, 12, 8,
               "%1$s: 2512-232 The format of character string specified \"%2$s\" is not valid for a "
               "Morvane job or job step.\n",
               cmdutil_program_name(), word);
      FreeProcs(ids);
      return 0;
    }
    if (count == room) {
      void* more = realloc(ids, (room + kGrowBy + 1) * sizeof(PROC_ID));
      if (more == nullptr) {
        free(id->from_host);
        free(id);
        FreeProcs(ids);
        noMemory();
        return 0;
      }
      ids = static_cast<PROC_ID*>(more);
      memset(ids + count, 0, (kGrowBy + 1) * sizeof(PROC_ID));
      room += kGrowBy;
    }
    ids[count++] = *id;  // the host text moves into the list
    free(id);
  }
  if (cur != nullptr) *argv = cur;
  *list = ids;
  if (list_size != nullptr) *list_size = count;
  return 1;
}

}  // namespace

char** GetStrings(char*** argv) { return collectWords(argv, false, nullptr); }

char** GetStrings2(char*** argv, int* strings_len) { return collectWords(argv, false, strings_len); }

char** GetHosts(char*** argv, int append_domain) { return collectWords(argv, append_domain == 1, nullptr); }

char** GetHosts2(char*** argv, int* hosts_len) { return collectWords(argv, true, hosts_len); }

int GetProcs2(char*** argv, PROC_ID** list, int* list_size) {
  return collectProcs(argv, list, list_size, true, true);
}

int GetProcs(char*** argv, PROC_ID** list) { return collectProcs(argv, list, nullptr, false, false); }

int CreateSteplistJoblist2(char*** steplist, char*** joblist, PROC_ID* procl, int* steplist_len,
                           int* joblist_len) {
  if (steplist != nullptr) *steplist = nullptr;
  if (joblist != nullptr) *joblist = nullptr;
  if (steplist_len != nullptr) *steplist_len = 0;
  if (joblist_len != nullptr) *joblist_len = 0;
  if (steplist == nullptr || joblist == nullptr) return 0;
  if (procl == nullptr || procl[0].cluster == 0) return 0;

  StringList steps;
  StringList jobs;
  if (!steps.start() || !jobs.start()) {
    noMemory();
    return 0;
  }
  // Host, ".", job, "." and step: 255 + 1 + 11 + 1 + 11 characters at most.
  char name[322];
  for (const PROC_ID* p = procl; p->cluster != 0; p++) {
    if (p->cluster < 0 || p->from_host == nullptr) continue;
    if (strnlen(p->from_host, kMaxHostName + 1) > kMaxHostName) continue;
    bool ok = true;
    if (p->proc == -1) {
      snprintf(name, sizeof name, "%s.%d", p->from_host, p->cluster);
      char* copy = strdup(name);
      ok = copy != nullptr && jobs.add(copy);
    } else if (p->proc >= 0) {
      snprintf(name, sizeof name, "%s.%d.%d", p->from_host, p->cluster, p->proc);
      char* copy = strdup(name);
      ok = copy != nullptr && steps.add(copy);
    }
    if (!ok) {
      noMemory();
      return 0;
    }
  }
  if (steplist_len != nullptr) *steplist_len = steps.count();
  if (joblist_len != nullptr) *joblist_len = jobs.count();
  *steplist = steps.release();
  *joblist = jobs.release();
  return 1;
}

int CreateSteplistJoblist(char*** steplist, char*** joblist, PROC_ID* procl) {
  return CreateSteplistJoblist2(steplist, joblist, procl, nullptr, nullptr);
}

void FreeStrings(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; p++) free(*p);
  free(list);
}

void FreeProcs(PROC_ID* list) {
  if (list == nullptr) return;
  for (PROC_ID* p = list; p->cluster != 0; p++) free(p->from_host);
  free(list);
}
