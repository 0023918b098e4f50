// The option parser of the commands and daemons. It is built over the
// argument vector and an option string and then gives one option per call,
// in argument order, so that a program can read the same arguments twice
// with two parsers of different option strings (a first pass for -?, -H, -v,
// a second for the rest).
//
// Option string: each option is one character, followed by
//   ":"    the option takes one value: the rest of its argument ("-ustop") or
//          the next argument unless that begins with "-";
//   "^"    the option takes a list: the following words up to the next
//          argument that begins with "-";
//   "!c"   the option takes a list of the following words that begin with
//          the character c ("f!%" takes "%n %sta"); the first word that does
//          not begin with c ends the list and starts a run of bare words (the
//          rest of the option's own argument, "-f%n", is always its first word);
//   nothing: a flag.
// Flags may be grouped ("-lW"). Arguments that belong to no option come as
// the code '@' with their run of words as the list. "--" ends the options:
// every argument after it is a bare word. A letter that is not in the
// option string is returned as itself, with no value and no list, so that
// a first pass can pass over what the second pass handles.
// Not thread-safe; one parser per pass.
#ifndef MORV_LIB_API_COMMON_MV_GETOPT_H
#define MORV_LIB_API_COMMON_MV_GETOPT_H

#include <string>
#include <vector>

class MvGetOpt {
 public:
  // The bare-word code of next().
  enum { BARE_WORDS = '@', END = -1 };

  // Reads argv[1] to argv[argc - 1]; the vector must outlive the parser.
  MvGetOpt(int argc, char** argv, const char* optstring);
  MvGetOpt(const MvGetOpt&) = delete;
  MvGetOpt& operator=(const MvGetOpt&) = delete;
  ~MvGetOpt();

  // 0 when the option string is well formed, -1 when not (an option
  // character that is "-", "@", ":", "^", "!" or a blank, a "!" without its
  // character, or an option given twice).
  int check_valid_optlist() const;

  // The next option character, BARE_WORDS for a run of bare words, or END.
  int next();
  // The value of the current ":" option, or null when none was given; a
  // pointer into the argument vector.
  const char* value() const;
  // A new null-terminated list of the words of the current option (or of
  // the run of bare words): the words of a "^" or "!" list, or the value of
  // a ":" option. Null when there are none. Free it with freelist().
  char** list() const;
  static void freelist(char** list);

 private:
  struct Spec {
    char kind;    // 0 flag, ':' value, '^' list, '!' prefixed list
    char prefix;  // the character of a "!" list
  };
  // The option of character 'c': 0 and *spec, or -1 when it is not one.
  int find(char c, Spec* spec) const;
  // Collects the words of a list from the next argument on.
  void takeList(const Spec& spec);

  int argc_;
  char** argv_;
  std::string optstring_;
  int index_ = 1;          // next argument to read
  const char* group_ = nullptr;  // rest of a grouped flag argument
  int done_ = 0;           // "--" seen
  const char* value_ = nullptr;
  std::vector<const char*> words_;
};

#endif  // MORV_LIB_API_COMMON_MV_GETOPT_H
