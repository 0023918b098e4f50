// The option parser.
#include "lib/api/common/mv_getopt.h"

#include <cstdlib>
#include <cstring>

MvGetOpt::MvGetOpt(int argc, char** argv, const char* optstring)
    : argc_(argc < 0 ? 0 : argc), argv_(argv), optstring_(optstring ? optstring : "") {}

MvGetOpt::~MvGetOpt() = default;

// Gives 0 for a usable option string and -1 otherwise. Each letter may be followed by a kind: ':'
// for a value, '^' for a list, '!' plus a prefix character for a list of words starting with it.
int MvGetOpt::check_valid_optlist() const {
  std::string seen;
  for (size_t i = 0; i < optstring_.size(); ++i) {
    char c = optstring_[i];
    if (c == '-' || c == '@' || c == ':' || c == '^' || c == '!' || c == ' ' || c == '\t' ||
        static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
      return -1;
    if (seen.find(c) != std::string::npos) return -1;
    seen += c;
    if (i + 1 < optstring_.size()) {
      char k = optstring_[i + 1];
      if (k == ':' || k == '^') {
        ++i;
      } else if (k == '!') {
        // "f!" has size 2 and fails here at i = 0, as no prefix follows. In "r!%f" i moves to 2
        // and the loop's own step reaches 'f'.
        if (i + 2 >= optstring_.size()) return -1;
        i += 2;
      }
    }
  }
  return 0;
}

// Walks in the same strides as check_valid_optlist, so a prefix such as '%' is not mistaken for an
// option letter. 'spec' is filled in only when the letter is found.
int MvGetOpt::find(char c, Spec* spec) const {
  for (size_t i = 0; i < optstring_.size(); ++i) {
    char o = optstring_[i];
    char k = i + 1 < optstring_.size() ? optstring_[i + 1] : '\0';
    if (o == c) {
      spec->kind = (k == ':' || k == '^' || k == '!') ? k : 0;
      spec->prefix = k == '!' && i + 2 < optstring_.size() ? optstring_[i + 2] : '\0';
      return 0;
    }
    if (k == ':' || k == '^') ++i;
    else if (k == '!') i += 2;
  }
  return -1;
}

// Stops at a word with a leading dash or, for a '!' list, without the prefix; that word is left
// for the following next().
void MvGetOpt::takeList(const Spec& spec) {
  while (index_ < argc_) {
    const char* w = argv_[index_];
    if (w == nullptr || w[0] == '-') break;
    if (spec.kind == '!' && w[0] != spec.prefix) break;
    words_.push_back(w);
    ++index_;
  }
}

// Gives one option or one run of bare words a call. group_ points at the next unread letter of a
// flag group, so "-lWa" takes three calls while index_ already stands past it. Values and words
// point into argv, which must outlive their use.
int MvGetOpt::next() {
  value_ = nullptr;
  words_.clear();
  if (group_ == nullptr || *group_ == '\0') {
    group_ = nullptr;
    if (index_ >= argc_ || argv_[index_] == nullptr) return END;
    const char* a = argv_[index_];
    // done_ makes a second "--" an ordinary word.
    if (!done_ && strcmp(a, "--") == 0) {
      done_ = 1;
      ++index_;
      if (index_ >= argc_) return END;
      a = argv_[index_];
    }
    if (done_ || a[0] != '-' || a[1] == '\0') {
      // A run of bare words: up to the next option (to the end after "--").
      while (index_ < argc_ && argv_[index_] != nullptr) {
        const char* w = argv_[index_];
        if (!done_ && w[0] == '-' && w[1] != '\0') break;
        words_.push_back(w);
        ++index_;
      }
      return BARE_WORDS;
    }
    group_ = a + 1;
    ++index_;
  }

  char c = *group_++;
  Spec spec;
  // An unknown letter comes back like a flag, for the caller to judge. The kind is tested second
  // because a failed find leaves 'spec' unfilled.
  if (find(c, &spec) != 0 || spec.kind == 0) return static_cast<unsigned char>(c);

  // An option with a value or a list ends its group: the rest of the
  // argument is its value or first word.
  const char* rest = *group_ != '\0' ? group_ : nullptr;
  group_ = nullptr;
  if (spec.kind == ':') {
    if (rest != nullptr) {
      value_ = rest;
    } else if (index_ < argc_ && argv_[index_] != nullptr && argv_[index_][0] != '-') {
      // With "-u -d" this is not reached: value_ stays null and "-d" is the next option.
      value_ = argv_[index_++];
    }
    return static_cast<unsigned char>(c);
  }
  if (rest != nullptr) words_.push_back(rest);  // "-f%n"; a bad word is the caller's to refuse
  takeList(spec);
  return static_cast<unsigned char>(c);
}

const char* MvGetOpt::value() const { return value_; }

// Returns copies in a null-terminated array that the caller frees with freelist. Null means no
// words or no memory.
char** MvGetOpt::list() const {
  std::vector<const char*> words = words_;
  if (value_ != nullptr) words.assign(1, value_);
  if (words.empty()) return nullptr;
  char** out = static_cast<char**>(calloc(words.size() + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < words.size(); ++i) {
    out[i] = strdup(words[i]);
    // calloc has zeroed the array, so the failed slot ends it and freelist frees just the copies
    // made before it.
    if (out[i] == nullptr) {
      freelist(out);
      return nullptr;
    }
  }
  return out;
}

void MvGetOpt::freelist(char** list) {
  if (list == nullptr) return;
  for (char** p = list; *p != nullptr; ++p) free(*p);
  free(list);
}
