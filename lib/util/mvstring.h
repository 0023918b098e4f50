// The system's own text class. A text of up to 23 characters lives in the
// object itself; a longer one lives in a heap buffer that the string owns
// (never shared between copies). 'len' alone tells which buffer is in use:
// the heap exactly when len >= 24. Not thread-safe; callers lock around a
// shared string.
#ifndef MORV_LIB_UTIL_MVSTRING_H
#define MORV_LIB_UTIL_MVSTRING_H

#include <cstdint>

// Compares two plain texts like strcmp; a null pointer compares as the empty
// text, so it never faults.
int strcmpx(const char* a, const char* b);

class string {
 public:
  enum { FIXED_REP_SIZE = 24 };

  string();
  string(const char* s);                 // null gives the empty text
  string(const char* s, int n);          // first n characters (fewer at a NUL)
  string(const string& s);
  string(string&& s) noexcept;
  string(int n);                          // decimal text
  string(int64_t n);
  string(uint64_t n);
  string(long long n) : string(static_cast<int64_t>(n)) {}
  string(unsigned long long n) : string(static_cast<uint64_t>(n)) {}
  string(unsigned int n) : string(static_cast<uint64_t>(n)) {}
  explicit string(float f);
  explicit string(double d);
  virtual ~string() {
    if (rep != nullptr && len >= FIXED_REP_SIZE) delete[] rep;
    rep = nullptr;
    len = 0;
  }

  string& operator=(const string& s);
  string& operator=(string&& s) noexcept;
  string& operator=(const char* s);

  string& operator+=(const string& s);
  string& operator+=(const char* s);
  string& operator+=(char c);
  string& operator+=(int n);

  int length() const { return len; }
  operator char*() const { return rep; }
  const char* c_str() const { return rep; }

  int operator==(const string& s) const { return strcmpx(rep, s.rep) == 0; }
  int operator==(const char* s) const { return strcmpx(rep, s) == 0; }
  int operator!=(const string& s) const { return strcmpx(rep, s.rep) != 0; }
  int operator!=(const char* s) const { return strcmpx(rep, s) != 0; }
  int operator<(const string& s) const { return strcmpx(rep, s.rep) < 0; }
  int operator>(const string& s) const { return strcmpx(rep, s.rep) > 0; }
  int operator<=(const string& s) const { return strcmpx(rep, s.rep) <= 0; }
  int operator>=(const string& s) const { return strcmpx(rep, s.rep) >= 0; }

  // Position of the first occurrence at or after 'start'; -1 when absent.
  int find(char c, int start = 0) const;
  int find(const char* s, int start = 0) const;
  int find(const string& s, int start = 0) const { return find(s.rep, start); }

  // Removes leading and trailing blanks (spaces and tabs) in place.
  string& strip();
  // Cuts the text at the first occurrence of 'c' (no change when absent).
  string& strtrunc(char c);
  // Cuts the text at the 'n'th occurrence of 'c' (1 = first).
  string& strcut(char c, int n);
  // Splits at the first character of 'delimiters': the text before it goes
  // to 'head', the text after it to 'rest'. Without a delimiter, 'head' is
  // the whole text and 'rest' is empty. Returns the position found or -1.
  int token(string& head, string& rest, const string& delimiters) const;
  void clear();
  // Puts 'm' in front of every line of the text.
  string& margin(const string& m);
  string& strlower();
  string& replace(const string& from, const string& to);

  int isint() const;
  int isfloat() const;
  int toint() const;
  int64_t toint64() const;
  uint64_t touint64() const;
  double tofloat() const;

  void init(const char* s) { *this = s; }
  // Makes room for 'n' characters without changing the text.
  void preallocate(int n);
  // Truncates to 'n' characters, or pads with blanks up to 'n'.
  void resize(int n);
  int memorySize() const { return len >= FIXED_REP_SIZE ? len + 1 : 0; }

  // Character at 'i'; an index outside the text gives the NUL at the end.
  char& operator[](int i);

 private:
  // Makes room for 'n' characters and the NUL, keeping the first
  // min(len, n) characters; sets len to n. The heap is used exactly when
  // n >= FIXED_REP_SIZE.
  void set_length(int n);
  void assign(const char* s, int n);
  void append(const char* s, int n);

  char fixed_rep[FIXED_REP_SIZE];
  char* rep;
  int len;
  int cap_ = 0;  // usable size of the heap buffer, 0 while inline
};

typedef string String;

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, int n);

// 'count' characters of 's' from 'start', clipped to the text.
string substr(const string& s, int start, int count);
string substr(const char* s, int start, int count);

#endif  // MORV_LIB_UTIL_MVSTRING_H
