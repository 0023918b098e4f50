// The configuration file reader: lines into statements and stanzas, then
// $(NAME) expansion, type checks, the stanza rules and the cross references
// between stanzas. Every error is kept with its file and line and reading
// goes on, so that one run shows everything that is wrong.
#include "lib/config/config_reader.h"

#include "lib/config/config_resources.h"
#include "lib/util/decimal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
string fmt(const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return string(buf);
}

// Parses a whole signed decimal number; 0 on success.
int parseNumber(const std::string& text, int64_t* out) {
  if (text.empty()) return -1;
  size_t i = 0;
  if (text[0] == '-' || text[0] == '+') i = 1;
  if (i == text.size()) return -1;
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return -1;
  }
  errno = 0;
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return -1;
  *out = v;
  return 0;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == ',') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(cur);
  return words;
}

}  // namespace

namespace {

// The canonical text of a numeric address in 'out' (IPv4-mapped IPv6
// addresses in their IPv4 form) and its length; 0 when 'text' is not a
// numeric address. '*as_written' (when given) tells whether it is 'text'
// itself.
size_t canonicalAddress(const char* text, char (&out)[INET6_ADDRSTRLEN], int* as_written = nullptr) {
  if (as_written != nullptr) *as_written = 0;
  // Four decimal numbers up to 255 without leading zeros, between dots,
  // are their own canonical form: no conversion needed.
  {
    const char* p = text;
    int parts = 0;
    for (;;) {
      if (*p < '0' || *p > '9') break;
      unsigned v = unsigned(*p++ - '0');
      int digits = 1;
      while (*p >= '0' && *p <= '9' && digits < 4) {
        v = v * 10 + unsigned(*p++ - '0');
        ++digits;
      }
      if (v > 255 || (digits > 1 && p[-digits] == '0')) break;
      ++parts;
      if (parts == 4) {
        if (*p == '\0') {
          size_t n = size_t(p - text);
          memcpy(out, text, n + 1);
          if (as_written != nullptr) *as_written = 1;
          return n;
        }
        break;
      }
      if (*p++ != '.') break;
    }
  }
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    // The dotted form inet_ntop gives, made without its printf.
    return size_t(putIpv4(out, &a4.s_addr) - out);
  }
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      memcpy(&a4, &a6.s6_addr[12], 4);
      inet_ntop(AF_INET, &a4, out, sizeof out);
    } else {
      inet_ntop(AF_INET6, &a6, out, sizeof out);
    }
    return strlen(out);
  }
  return 0;
}

}  // namespace

// Canonical text of a numeric address, IPv4-mapped IPv6 addresses given in
// their IPv4 form; empty when 'text' is not a numeric address.
std::string canonicalConfigAddress(const char* text) {
  if (text == nullptr) return std::string();
  char out[INET6_ADDRSTRLEN];
  size_t n = canonicalAddress(text, out);
  return std::string(out, n);
}

string ConfigError::text() const {
  if (line > 0) return fmt("%s:%d: %s", file.c_str(), line, message.c_str());
  return fmt("%s: %s", file.c_str(), message.c_str());
}

// Statements and stanza labels view the texts read (Parsed::texts, or the
// caller's text): the lines are not copied, only a line joined from several
// is (Parsed::joined).
// Both are small (a statement a line of a file of machines): the texts are
// a pointer and sizes.
struct ConfigReader::Statement {
  const char* text = nullptr;  // the keyword as written; the value follows it
  const ConfigKeyword* kw = nullptr;
  const ConfigValue::FileName* file_name = nullptr;  // held by Parsed::names
  uint32_t keyword_size = 0;
  uint32_t value_at = 0;  // where the value begins, from 'text'
  uint32_t value_size = 0;
  int line = 0;
  std::string_view keyword() const { return std::string_view(text, keyword_size); }
  std::string_view value() const { return std::string_view(text + value_at, value_size); }  // raw, before expansion
  const string& file() const { return **file_name; }
};

struct ConfigReader::RawStanza {
  const char* label_text = nullptr;
  const ConfigValue::FileName* file_name = nullptr;  // held by Parsed::names
  uint32_t label_size = 0;
  int line = 0;
  uint32_t first = 0;  // its statements: Parsed::statements[first, first + count)
  uint32_t count = 0;
  std::string_view label() const { return std::string_view(label_text, label_size); }
  const string& file() const { return **file_name; }
};

// A file's bytes as read (not set to zero first: the read fills them).
struct ConfigReader::FileText {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
  const char* data() const { return bytes.get(); }
};

struct ConfigReader::Parsed {
  string config_file;
  string admin_path;  // resolved ADMIN_FILE, empty when none
  std::vector<Statement> globals;
  std::map<const ConfigKeyword*, size_t> global_index;  // first statement of a keyword
  std::vector<RawStanza> stanzas;
  std::vector<Statement> statements;  // of every stanza, in file order
  std::deque<FileText> texts;         // the files read, which statements view
  std::deque<std::string> joined;     // logical lines of several physical lines
  std::vector<string> files;  // every file read, in order, when several are (readFiles)
  // The names of the files read, one copy each, which statements point to.
  std::deque<ConfigValue::FileName> names;
  const ConfigValue::FileName* name(const string& file) {
    if (names.empty() || !(*names.back() == file)) names.push_back(std::make_shared<const string>(file));
    return &names.back();
  }
};

void ConfigReader::error(const string& file, int line, const string& message) {
  if (int(errors_.size()) >= MAX_ERRORS) {
    ++dropped_;
    return;
  }
  ConfigError e;
  e.file = file;
  e.line = line;
  e.message = message;
  errors_.push_back(e);
}

int ConfigReader::loadFile(const char* path, FileText* text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error(path, 0, fmt("cannot open the file: %s", strerror(errno)));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error(path, 0, "not a regular file");
    return -1;
  }
  // Read in place into a buffer of the file's size and one byte more (to
  // see its end); a file that grows meanwhile is read on, to the limit.
  const size_t limit = size_t(MAX_FILE_BYTES);
  size_t size = std::min(size_t(st.st_size > 0 ? st.st_size : 0), limit) + 1;
  std::unique_ptr<char[]> data(new char[size]);
  ConfigArena::makePresent(data.get(), size);
  size_t got = 0;
  for (;;) {
    if (got == size) {
      size_t bigger = std::min(size * 2, limit + 1);
      std::unique_ptr<char[]> more(new char[bigger]);
      memcpy(more.get(), data.get(), got);
      data.swap(more);
      size = bigger;
    }
    ssize_t n = ::read(fd, data.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error(path, 0, fmt("cannot read the file: %s", strerror(errno)));
      close(fd);
      return -1;
    }
    if (n == 0) break;
    got += size_t(n);
    if (got > limit) {
      error(path, 0, fmt("file larger than %d bytes", int(MAX_FILE_BYTES)));
      close(fd);
      return -1;
    }
  }
  close(fd);
  if (memchr(data.get(), '\0', got) != nullptr) {
    error(path, 0, "the file holds a NUL character; it is not a text file");
    return -1;
  }
  text->bytes.swap(data);
  text->size = got;
  return 0;
}

namespace {

// The blanks are looked up in a table made once a file.
using Blanks = ConfigBlanks;

// 'p..e' without outer blanks.
void trimView(const Blanks& isBlank, const char*& p, const char*& e) {
  while (p < e && isBlank(*p)) ++p;
  while (e > p && isBlank(e[-1])) --e;
}

// The keyword table's entry for a keyword as written, or null. A file
// spells few keywords, each many times: the last spellings are kept.
class KeywordCache {
 public:
  const ConfigKeyword* find(std::string_view word) {
    for (const Entry& e : entries_)
      if (e.word.size() == word.size() && memcmp(e.word.data(), word.data(), word.size()) == 0) return e.kw;
    const ConfigKeyword* kw;
    char buf[64];
    if (word.size() < sizeof buf) {
      memcpy(buf, word.data(), word.size());
      buf[word.size()] = '\0';
      kw = findConfigKeyword(buf);
    } else {
      kw = findConfigKeyword(std::string(word).c_str());
    }
    entries_[next_] = Entry{word, kw};
    next_ = (next_ + 1) % kEntries;
    return kw;
  }

 private:
  enum { kEntries = 8 };
  struct Entry {
    std::string_view word;
    const ConfigKeyword* kw = nullptr;
  };
  Entry entries_[kEntries];
  int next_ = 0;
};

// Whether 'p..e' (trimmed) is one word: not empty, no blank, ':' or '='.
int isWordView(const Blanks& isBlank, const char* p, const char* e) {
  trimView(isBlank, p, e);
  if (p == e) return 0;
  for (; p < e; ++p) {
    if (isBlank(*p) || *p == ':' || *p == '=') return 0;
  }
  return 1;
}

}  // namespace

// Splits a file into statements and stanzas. Statements before the first
// stanza of the configuration file are global; the administration file holds
// stanzas only.
void ConfigReader::parse(const string& file, const char* text, size_t size, int admin, Parsed* out) {
  const char* p = text;
  const char* end = p + size;
  KeywordCache keywords;
  {
    // Room for a statement and a stanza a line: the arrays never move.
    // The pages of as many as there can be (a statement has an '=', a
    // stanza a ':') are made present at once.
    size_t lines = size_t(std::count(p, end, '\n')) + 1;
    out->statements.reserve(out->statements.size() + lines);
    out->stanzas.reserve(out->stanzas.size() + lines);
    size_t statements = std::min(lines, size_t(std::count(p, end, '=')));
    size_t stanzas = std::min(lines, size_t(std::count(p, end, ':')));
    ConfigArena::makePresent(out->statements.data() + out->statements.size(), statements * sizeof(Statement));
    ConfigArena::makePresent(out->stanzas.data() + out->stanzas.size(), stanzas * sizeof(RawStanza));
  }
  const ConfigValue::FileName* file_name = out->name(file);
  int lineno = 0;
  RawStanza* current = nullptr;
  std::string joined;  // a logical line of several physical lines
  const Blanks isBlank;
  while (p < end) {
    // One logical line; a trailing backslash joins the next line. A line
    // of one physical line is used where it lies.
    const char* lb = nullptr;
    const char* le = nullptr;
    int first_line = lineno + 1;
    int too_long = 0;
    int pieces = 0;
    joined.clear();
    for (;;) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
      const char* stop = nl ? nl : end;
      const char* ps = p;
      const char* pe = stop;  // the physical line
      ++lineno;
      p = nl ? nl + 1 : end;
      if (pe > ps && pe[-1] == '\r') --pe;
      const char* te = pe;
      while (te > ps && (te[-1] == ' ' || te[-1] == '\t')) --te;
      int more = 0;
      if (te > ps && te[-1] == '\\') {
        const char* f = ps;
        while (f < te && isBlank(*f)) ++f;
        more = *f != '#';
      }
      if (more) --te;
      if (pieces == 0 && !more) {
        lb = ps;
        le = pe;
      } else {
        if (more) {
          joined.append(ps, size_t(te - ps));
          joined += ' ';
        } else {
          joined.append(ps, size_t(pe - ps));
        }
      }
      ++pieces;
      if ((pieces > 1 || more) && joined.size() > size_t(MAX_LINE_CHARS)) too_long = 1;
      if (pieces == 1 && !more && size_t(pe - ps) > size_t(MAX_LINE_CHARS)) too_long = 1;
      if (!more || p >= end) break;
    }
    if (too_long) {
      error(file, first_line, fmt("line longer than %d characters", int(MAX_LINE_CHARS)));
      continue;
    }
    if (lb == nullptr) {
      out->joined.push_back(joined);
      lb = out->joined.back().data();
      le = lb + out->joined.back().size();
    }
    trimView(isBlank, lb, le);
    if (lb == le || *lb == '#') continue;

    // The line's first ':' or '=' in one pass, and whether the text before
    // it is one word (the line starts with no blank) and where that ends.
    const char* q = lb;
    const char* word_end = lb;
    int one_word = 1;
    int after_blank = 0;
    for (; q < le && *q != ':' && *q != '='; ++q) {
      if (isBlank(*q)) {
        after_blank = 1;
      } else {
        if (after_blank) one_word = 0;
        word_end = q + 1;
      }
    }
    const int head_is_word = one_word && word_end > lb;
    // The label's colon when ':' comes first, and the first '=' after it.
    const char* colon = q < le && *q == ':' ? q : nullptr;
    const char* eq = q < le && *q == '=' ? q : nullptr;
    if (colon != nullptr) eq = static_cast<const char*>(memchr(colon + 1, '=', size_t(le - colon - 1)));
    if (colon != nullptr && head_is_word) {
      // A stanza label, possibly followed by one statement.
      out->stanzas.emplace_back();
      current = &out->stanzas.back();
      current->label_text = lb;
      current->label_size = uint32_t(word_end - lb);
      current->file_name = file_name;
      current->line = first_line;
      current->first = uint32_t(out->statements.size());
      const char* rb = colon + 1;
      trimView(isBlank, rb, le);
      if (rb == le) continue;
      lb = rb;
      // The first '=' after the colon is the first after the blanks.
      if (eq == nullptr || !isWordView(isBlank, lb, eq)) {
        error(file, first_line, "text after the stanza label is not a statement \"keyword = value\"");
        continue;
      }
      word_end = eq;
      while (word_end > lb && isBlank(word_end[-1])) --word_end;
    } else if (eq == nullptr || colon != nullptr || !head_is_word) {
      error(file, first_line,
            "line is neither a statement \"keyword = value\" nor a stanza label \"name:\"");
      continue;
    }

    // The keyword: the one word before the '='.
    Statement st;
    const char* kb = lb;
    const char* ke = word_end;
    st.text = kb;
    st.keyword_size = uint32_t(ke - kb);
    const char* vb = eq + 1;
    const char* ve = le;
    trimView(isBlank, vb, ve);
    st.value_at = uint32_t(vb - kb);
    st.value_size = uint32_t(ve - vb);
    st.file_name = file_name;
    st.line = first_line;
    st.kw = keywords.find(st.keyword());
    if (st.kw == nullptr) {
      error(file, first_line, fmt("unknown keyword \"%.*s\"", int(st.keyword().size()), st.keyword().data()));
      continue;
    }
    if (current == nullptr) {
      if (admin) {
        error(file, first_line,
              fmt("keyword \"%.*s\" comes before the first stanza; the administration file "
                  "holds stanzas only",
                  int(st.keyword().size()), st.keyword().data()));
        continue;
      }
      if ((st.kw->kinds & CFGK_CLUSTER) == 0 || strcmp(st.kw->name, "type") == 0) {
        error(file, first_line,
              fmt("keyword \"%.*s\" belongs in a stanza, not among the global statements",
                  int(st.keyword().size()), st.keyword().data()));
        continue;
      }
      auto it = out->global_index.find(st.kw);
      if (it != out->global_index.end()) {
        const Statement& first = out->globals[it->second];
        error(file, first_line,
              fmt("keyword \"%.*s\" is given twice (first at %s:%d)", int(st.keyword().size()),
                  st.keyword().data(), first.file().c_str(), first.line));
        continue;
      }
      out->global_index[st.kw] = out->globals.size();
      out->globals.push_back(st);
    } else {
      out->statements.push_back(st);
      ++current->count;
    }
  }
}

int ConfigReader::expandText(const Parsed& parsed, std::string_view text, const string& file,
                             int line, int depth, std::vector<std::string>* chain, string* out) {
  std::string src(text);
  std::string result;
  size_t i = 0;
  while (i < src.size()) {
    if (src[i] != '$' || i + 1 >= src.size() || src[i + 1] != '(') {
      result += src[i++];
      continue;
    }
    size_t close = src.find(')', i + 2);
    if (close == std::string::npos) {
      error(file, line, "\"$(\" without its closing \")\"");
      return -1;
    }
    std::string name = trim(src.substr(i + 2, close - i - 2));
    const ConfigKeyword* kw = findConfigKeyword(name.c_str());
    if (kw == nullptr || (kw->kinds & CFGK_CLUSTER) == 0 || strcmp(kw->name, "type") == 0) {
      error(file, line, fmt("$(%s) names no cluster keyword", name.c_str()));
      return -1;
    }
    for (const std::string& c : *chain) {
      if (c == kw->name) {
        error(file, line, fmt("$(%s) refers back to itself", name.c_str()));
        return -1;
      }
    }
    if (depth >= MAX_NESTING) {
      error(file, line, fmt("$(...) references nested deeper than %d", int(MAX_NESTING)));
      return -1;
    }
    std::string_view raw;
    string raw_file = file;
    int raw_line = line;
    auto it = parsed.global_index.find(kw);
    if (it != parsed.global_index.end()) {
      raw = parsed.globals[it->second].value();
    } else if (kw->default_text != nullptr) {
      raw = kw->default_text;
    } else {
      error(file, line, fmt("$(%s) has no value", name.c_str()));
      return -1;
    }
    chain->push_back(kw->name);
    string sub;
    int rc = expandText(parsed, raw, raw_file, raw_line, depth + 1, chain, &sub);
    chain->pop_back();
    if (rc != 0) return -1;
    if (strcmp(kw->name, "ADMIN_FILE") == 0 && parsed.admin_path.length() > 0) sub = parsed.admin_path;
    result += sub.c_str();
    i = close + 1;
  }
  *out = string(result.c_str(), int(result.size()));
  return 0;
}

int ConfigReader::expand(const Parsed& parsed, const Statement& st, string* out) {
  // Most values name nothing to expand.
  const std::string_view value = st.value();
  if (value.find("$(") == std::string_view::npos) {
    *out = string(value.data(), int(value.size()));
    return 0;
  }
  std::vector<std::string> chain;
  chain.push_back(st.kw->name);
  return expandText(parsed, value, st.file(), st.line, 0, &chain, out);
}

// Checks 'text' against the keyword's type and fills 'value'. Errors are
// reported only when 'report' is set. Returns 0 when the value is good.
int ConfigReader::checkValue(const ConfigKeyword* kw, string* text, const string& file,
                             int line, ConfigValue* value, int report) {
  // The value without outer blanks (most are written without), kept as
  // the value's text, which the checks read; the text given is taken
  // over when it has none.
  const char* tb = text->c_str();
  const char* te = tb + text->length();
  while (tb < te && isBlank(*tb)) ++tb;
  while (te > tb && isBlank(te[-1])) --te;
  value->keyword_ = kw;
  if (tb == text->c_str() && te == tb + text->length())
    value->text_ = std::move(*text);
  else
    value->text_ = string(tb, int(te - tb));
  const char* tc = value->text_.c_str();
  value->line_ = line;
  value->low_ = value->high_ = 0;
  value->words_.reset();
  auto fail = [&](const string& message) {
    if (report) error(file, line, message);
    return -1;
  };
  const char* name = kw->name;
  switch (kw->type) {
    case CFG_STRING:
      return 0;
    case CFG_PATH:
      if (tc[0] != '\0' && tc[0] != '/')
        return fail(fmt("value of \"%s\" is not an absolute path: \"%s\"", name, tc));
      return 0;
    case CFG_INT: {
      const std::string t(tc);
      if (t.empty()) return fail(fmt("value of \"%s\" is empty; a number is needed", name));
      int64_t v;
      if (parseNumber(t, &v) != 0)
        return fail(fmt("value of \"%s\" is not a number: \"%s\"", name, t.c_str()));
      if (v < kw->min || v > kw->max)
        return fail(fmt("value of \"%s\" is out of range (%lld to %lld): %s", name,
                        (long long)kw->min, (long long)kw->max, t.c_str()));
      value->low_ = v;
      return 0;
    }
    case CFG_BOOL: {
      static const char* const kTrue[] = {"true", "yes", "on", "1"};
      static const char* const kFalse[] = {"false", "no", "off", "0"};
      for (const char* w : kTrue) {
        if (strcasecmp(tc, w) == 0) {
          value->low_ = 1;
          return 0;
        }
      }
      for (const char* w : kFalse) {
        if (strcasecmp(tc, w) == 0) return 0;
      }
      return fail(fmt("value of \"%s\" is not true or false: \"%s\"", name, tc));
    }
    case CFG_LIST: {
      // The words between blanks and commas, as splitWords() finds them,
      // counted first so that the list is made at its size.
      auto isSeparator = [&](char c) { return isBlank(c) || c == ','; };
      size_t words = 0;
      for (const char* p = tc; *p != '\0';) {
        while (*p != '\0' && isSeparator(*p)) ++p;
        if (*p == '\0') break;
        ++words;
        while (*p != '\0' && !isSeparator(*p)) ++p;
      }
      if (words == 0) return 0;
      value->words_.reset(new std::vector<string>());
      value->words_->reserve(words);
      ConfigArena::makePresent(value->words_->data(), words * sizeof(string));
      for (const char* p = tc; *p != '\0';) {
        while (*p != '\0' && isSeparator(*p)) ++p;
        const char* b = p;
        while (*p != '\0' && !isSeparator(*p)) ++p;
        if (p > b) value->words_->emplace_back(b, int(p - b));
      }
      return 0;
    }
    case CFG_ADDRESS: {
      char canon[INET6_ADDRSTRLEN];
      int as_written = 0;
      size_t n = canonicalAddress(tc, canon, &as_written);
      if (n == 0)
        return fail(fmt("value of \"%s\" is not a numeric IPv4 or IPv6 address: \"%s\"", name,
                        tc));
      if (!as_written && (n != size_t(value->text_.length()) || memcmp(canon, tc, n) != 0))
        value->text_ = string(canon, int(n));
      return 0;
    }
    case CFG_FAMILY:
      if (strcasecmp(tc, "AF_INET") == 0 || strcasecmp(tc, "inet") == 0) {
        value->low_ = AF_INET;
        return 0;
      }
      if (strcasecmp(tc, "AF_INET6") == 0 || strcasecmp(tc, "inet6") == 0) {
        value->low_ = AF_INET6;
        return 0;
      }
      return fail(fmt("value of \"%s\" is not AF_INET or AF_INET6: \"%s\"", name, tc));
    case CFG_RESOURCES: {
      const std::string t(tc);
      std::vector<ConfigResource> entries;
      std::string message;
      if (parseConfigResources(t, &entries, &message) != 0)
        return fail(fmt("value of \"%s\" is not a list of name(amount): %s", name, message.c_str()));
      for (const ConfigResource& r : entries) value->addWord(string(r.name.c_str()));
      return 0;
    }
    case CFG_ENFORCED: {
      const std::string t(tc);
      unsigned bits = 0;
      std::string message;
      if (parseEnforcedResources(t, &bits, &message) != 0)
        return fail(fmt("value of \"%s\" is not valid: %s", name, message.c_str()));
      value->low_ = bits;
      return 0;
    }
    case CFG_MEMORY_BASIS: {
      const std::string t(tc);
      int total = 0;
      std::string message;
      if (parseMemoryBasis(t, &total, &message) != 0)
        return fail(fmt("value of \"%s\" is not valid: %s", name, message.c_str()));
      value->low_ = total;
      return 0;
    }
    case CFG_RANGE: {
      const std::string t(tc);
      std::vector<std::string> w = splitWords(t);
      int64_t lo, hi;
      if (w.size() != 2 || parseNumber(w[0], &lo) != 0 || parseNumber(w[1], &hi) != 0 || lo > hi)
        return fail(fmt("value of \"%s\" is not two numbers \"low high\" with low <= high: \"%s\"",
                        name, t.c_str()));
      if (lo < kw->min || hi > kw->max)
        return fail(fmt("value of \"%s\" is out of range (%lld to %lld): %s", name,
                        (long long)kw->min, (long long)kw->max, t.c_str()));
      value->low_ = lo;
      value->high_ = hi;
      return 0;
    }
  }
  return fail(fmt("keyword \"%s\" has an unknown type", name));
}

std::unique_ptr<ConfigData> ConfigReader::build(Parsed* parsed) {
  blanks_ = ConfigBlanks();
  std::unique_ptr<ConfigData> data(new ConfigData());
  // The stanzas and values come from the configuration's arena, made at
  // the size they take: a stanza a label, a value a statement but the
  // stanza's type, and the built-in defaults (more blocks follow if a
  // stanza has no type).
  int builtins = 0;
  while (configKeywordAt(builtins) != nullptr) ++builtins;
  size_t values = parsed->statements.size() > parsed->stanzas.size()
                      ? parsed->statements.size() - parsed->stanzas.size()
                      : 0;
  // Each stanza's array of values comes from it too.
  size_t arrays = ConfigArena::footprint(sizeof(std::unique_ptr<ConfigValue>) * parsed->globals.size());
  for (const RawStanza& raw : parsed->stanzas)
    if (raw.count > 1) arrays += ConfigArena::footprint(sizeof(std::unique_ptr<ConfigValue>) * (raw.count - 1));
  data->arena_.reserve(ConfigArena::footprint(sizeof(ConfigStanza)) * (parsed->stanzas.size() + 1) +
                       ConfigArena::footprint(sizeof(ConfigValue)) *
                           (values + parsed->globals.size() + size_t(builtins)) +
                       arrays);
  ConfigArena::Use arena(&data->arena_);

  if (!parsed->files.empty()) {
    data->files_ = parsed->files;
  } else {
    data->files_.push_back(parsed->config_file);
    if (parsed->admin_path.length() > 0) data->files_.push_back(parsed->admin_path);
  }

  // The global statements form the cluster stanza.
  {
    std::unique_ptr<ConfigStanza> cluster(new ConfigStanza());
    cluster->kind_ = CFG_CLUSTER;
    cluster->name_ = ConfigData::kClusterName;
    cluster->file_ = *parsed->name(parsed->config_file);
    cluster->line_ = 1;
    cluster->values_.reserve(parsed->globals.size());
    for (const Statement& st : parsed->globals) {
      string text;
      if (strcmp(st.kw->name, "ADMIN_FILE") == 0)
        text = parsed->admin_path;  // expanded and resolved when the file was read
      else if (expand(*parsed, st, &text) != 0)
        continue;
      std::unique_ptr<ConfigValue> v(new ConfigValue());
      v->file_ = *st.file_name;
      if (checkValue(st.kw, &text, st.file(), st.line, v.get(), 1) != 0) continue;
      cluster->values_.push_back(std::move(v));
    }
    data->file(cluster);
  }

  const ConfigKeyword* type_kw = findConfigKeyword("type");
  // The keywords a stanza gave so far, with their lines (a stanza has few).
  std::vector<std::pair<const ConfigKeyword*, int>> seen;
  // The kind of the type last read (most stanzas in a row give the same).
  std::string_view last_type;
  int last_type_rc = -1;
  ConfigStanzaKind last_type_kind = CFG_CLUSTER;
  {
    // The name tables at their size at once: the stanzas of each kind,
    // counted by the type each gives first.
    size_t per_kind[CFG_KIND_COUNT] = {};
    std::string_view last_text;
    int last_kind = -1;
    for (const RawStanza& raw : parsed->stanzas) {
      const Statement* b = parsed->statements.data() + raw.first;
      for (const Statement* st = b; st != b + raw.count; ++st) {
        if (st->kw != type_kw) continue;
        if (last_kind < 0 || st->value() != last_text) {
          ConfigStanzaKind k;
          last_text = st->value();
          last_kind = configKindFromName(trim(std::string(st->value())).c_str(), &k) == 0 ? int(k) : -1;
        }
        if (last_kind >= 0) ++per_kind[last_kind];
        break;
      }
    }
    for (int k = 0; k < CFG_KIND_COUNT; ++k) {
      data->by_name_[k].reserve(per_kind[k] + (k == CFG_CLUSTER));
      data->kinds_[k].reserve(per_kind[k] + (k == CFG_CLUSTER));
    }
  }
  // How many stanzas ahead the slot of a stanza's name is fetched from
  // memory (most stanzas in a row are of one kind); the hashes made then
  // are kept for the insert, by stanza.
  const size_t kAhead = 4;
  const size_t stanza_count = parsed->stanzas.size();
  struct Ahead {
    size_t at = SIZE_MAX;
    size_t hash = 0;
  } ahead[2 * kAhead];
  for (size_t at = 0; at < stanza_count; ++at) {
    const RawStanza& raw = parsed->stanzas[at];
    if (raw.count == 0) continue;  // a heading such as "mv-regions:"
    const Statement* begin = parsed->statements.data() + raw.first;
    const Statement* end = begin + raw.count;
    const std::string_view label = raw.label();
    // The label as a C text, for the messages.
    auto labelText = [&]() { return std::string(label); };
    const Statement* type = nullptr;
    for (const Statement* st = begin; st != end; ++st) {
      if (st->kw != type_kw) continue;
      if (type != nullptr) {
        error(st->file(), st->line,
              fmt("keyword \"type\" is given twice in stanza \"%s\" (first at line %d)",
                  labelText().c_str(), type->line));
        continue;
      }
      type = st;
    }
    if (type == nullptr) {
      error(raw.file(), raw.line, fmt("stanza \"%s\" has no \"type\"", labelText().c_str()));
      continue;
    }
    if (last_type.data() == nullptr || type->value() != last_type) {
      last_type = type->value();
      last_type_rc = configKindFromName(trim(std::string(type->value())).c_str(), &last_type_kind);
    }
    ConfigStanzaKind kind = last_type_kind;
    if (last_type_rc != 0) {
      error(type->file(), type->line,
            fmt("stanza \"%s\" has an unknown type \"%s\"", labelText().c_str(),
                std::string(type->value()).c_str()));
      continue;
    }
    if (label[0] == '-') {
      error(raw.file(), raw.line,
            fmt("stanza name \"%s\" may not begin with \"-\"", labelText().c_str()));
      continue;
    }
    if (at + kAhead < stanza_count) {
      Ahead& a = ahead[(at + kAhead) % (2 * kAhead)];
      a.at = at + kAhead;
      a.hash = ConfigData::NameTable::hash(parsed->stanzas[at + kAhead].label());
      data->by_name_[kind].prefetch(a.hash);
    }
    std::unique_ptr<ConfigStanza> stanza(new ConfigStanza());
    stanza->name_ = string(label.data(), int(label.size()));
    const Ahead& mine = ahead[at % (2 * kAhead)];
    const size_t name_hash = mine.at == at && size_t(stanza->name_.length()) == label.size()
                                 ? mine.hash
                                 : ConfigData::NameTable::hash(label.substr(0, size_t(stanza->name_.length())));
    if (const ConfigStanza* first = data->by_name_[kind].insert(&stanza->name_, stanza.get(), name_hash)) {
      if (kind == CFG_CLUSTER && label == ConfigData::kClusterName)
        error(raw.file(), raw.line,
              fmt("cluster stanza \"%s\" is formed by the global statements of %s", labelText().c_str(),
                  parsed->config_file.c_str()));
      else
        error(raw.file(), raw.line,
              fmt("%s stanza \"%s\" is already defined at %s:%d", configKindName(kind),
                  labelText().c_str(), first->file().c_str(), first->line()));
      continue;
    }
    stanza->kind_ = kind;
    stanza->file_ = *raw.file_name;
    stanza->line_ = raw.line;
    int is_default = label == ConfigData::kDefaultName;
    stanza->values_.reserve(raw.count - 1);  // all but the type, at most
    seen.clear();
    for (const Statement* stp = begin; stp != end; ++stp) {
      const Statement& st = *stp;
      if (&st == type) continue;
      if (st.kw == type_kw) continue;  // reported above
      if ((st.kw->kinds & (1u << kind)) == 0) {
        error(st.file(), st.line,
              fmt("keyword \"%.*s\" does not belong in a %s stanza", int(st.keyword().size()),
                  st.keyword().data(), configKindName(kind)));
        continue;
      }
      if (is_default && configKeywordIsOwn(st.kw)) {
        error(st.file(), st.line,
              fmt("keyword \"%.*s\" belongs to one %s alone and cannot be given in the default "
                  "stanza",
                  int(st.keyword().size()), st.keyword().data(), configKindName(kind)));
        continue;
      }
      auto dup = std::find_if(seen.begin(), seen.end(),
                              [&](const std::pair<const ConfigKeyword*, int>& k) { return k.first == st.kw; });
      if (dup != seen.end()) {
        error(st.file(), st.line,
              fmt("keyword \"%.*s\" is given twice in stanza \"%s\" (first at line %d)",
                  int(st.keyword().size()), st.keyword().data(), labelText().c_str(), dup->second));
        continue;
      }
      seen.emplace_back(st.kw, st.line);
      string text;
      if (expand(*parsed, st, &text) != 0) continue;
      std::unique_ptr<ConfigValue> v(new ConfigValue());
      v->file_ = *st.file_name;
      if (checkValue(st.kw, &text, st.file(), st.line, v.get(), 1) != 0) continue;
      stanza->values_.push_back(std::move(v));
    }
    data->kinds_[kind].push_back(std::move(stanza));  // filed in by_name_ above
  }
  data->sortStanzas();
  // The raw statements are not needed again.
  std::vector<Statement>().swap(parsed->statements);

  // Built-in defaults, expanded against the cluster stanza. A default can
  // only fail through an error already reported on the value it uses.
  for (int i = 0; configKeywordAt(i) != nullptr; ++i) {
    const ConfigKeyword* kw = configKeywordAt(i);
    if (kw->default_text == nullptr) continue;
    Statement st;
    st.kw = kw;
    st.text = kw->default_text;  // the value alone: no keyword as written
    st.value_size = uint32_t(strlen(kw->default_text));
    st.file_name = parsed->name(parsed->config_file);
    st.line = 0;
    size_t before = errors_.size();
    int dropped_before = dropped_;
    string text;
    std::unique_ptr<ConfigValue> v(new ConfigValue());
    if (expand(*parsed, st, &text) == 0 && checkValue(kw, &text, string(), 0, v.get(), 0) == 0) {
      v->file_ = nullptr;
      data->setDefault(std::move(v));
    }
    errors_.resize(before);  // reported where the value used was written
    dropped_ = dropped_before;
  }

  crossCheck(data.get());
  return data;
}

void ConfigReader::crossCheck(ConfigData* data) {
  // How many names ahead the slot of a name is fetched from memory.
  const size_t kAhead = 4;
  // Machine groups: a machine belongs to at most one. Each machine stanza
  // ("default" too) is given its group here; the names a group lists
  // without a machine stanza are kept apart.
  ConfigData::NameIndex unlisted;
  const ConfigData::NameTable& machine_names = data->by_name_[CFG_MACHINE];
  for (const ConfigStanza* group : data->stanzas(CFG_MACHINE_GROUP)) {
    const ConfigValue* members = group->own("machine_list");
    if (members == nullptr) continue;
    const std::vector<string>& list = members->asList();
    auto keyOf = [](const string& s) { return std::string_view(s.c_str(), size_t(s.length())); };
    // The hashes of the next names, made as their slots are fetched.
    size_t hashes[kAhead];
    for (size_t at = 0; at < kAhead && at < list.size(); ++at) hashes[at] = ConfigData::NameTable::hash(keyOf(list[at]));
    for (size_t at = 0; at < list.size(); ++at) {
      const string& m = list[at];
      const size_t m_hash = hashes[at % kAhead];
      if (at + kAhead < list.size()) {
        hashes[at % kAhead] = ConfigData::NameTable::hash(keyOf(list[at + kAhead]));
        machine_names.prefetch(hashes[at % kAhead]);
      }
      if (m.c_str()[0] == '-') {
        error(members->file(), members->line(),
              fmt("machine name \"%s\" may not begin with \"-\"", m.c_str()));
        continue;
      }
      const ConfigStanza* had = nullptr;
      if (const ConfigStanza* st = machine_names.find(keyOf(m), m_hash)) {
        ConfigStanza* machine = const_cast<ConfigStanza*>(st);
        had = machine->group_;
        if (had == nullptr) machine->group_ = group;
      } else {
        auto it = unlisted.emplace(m.c_str(), group);
        if (!it.second) had = it.first->second;
      }
      if (had != nullptr && had != group) {
        error(members->file(), members->line(),
              fmt("machine \"%s\" is in machine groups \"%s\" and \"%s\"", m.c_str(),
                  had->name().c_str(), group->name().c_str()));
        continue;
      }
    }
  }
  data->group_of_unlisted_.swap(unlisted);

  // Machines: addresses and aliases name one machine each; regions and
  // adapters they name exist.
  std::map<std::string, std::string> adapter_owner;
  std::vector<const ConfigStanza*> machines;
  machines.reserve(data->kinds_[CFG_MACHINE].size());
  for (const auto& st : data->kinds_[CFG_MACHINE]) {
    if (strcmp(st->name().c_str(), ConfigData::kDefaultName) != 0) machines.push_back(st.get());
  }
  const ConfigKeyword* region_kw = findConfigKeyword("region");
  const ConfigKeyword* address_kw = findConfigKeyword("address");
  data->by_address_.keyedBy(address_kw);
  data->by_address_.reserve(machines.size());
  const ConfigKeyword* alias_kw = findConfigKeyword("alias");
  const ConfigKeyword* adapters_kw = findConfigKeyword("adapter_stanzas");
  struct RegionSeen {
    const ConfigValue* value = nullptr;
    int known = 1;
  };
  enum { kRegionsSeen = 16 };
  RegionSeen regions_seen[kRegionsSeen];
  int next_region_seen = 0;
  // The hashes of the next machines' addresses, made as their slots are
  // fetched (by machine; none for a machine without an address).
  struct Ahead {
    size_t at = SIZE_MAX;
    size_t hash = 0;
  } ahead[2 * kAhead];
  auto textOf = [](const ConfigValue* v) { return std::string_view(v->text().c_str(), size_t(v->text().length())); };
  for (size_t at = 0; at < machines.size(); ++at) {
    const ConfigStanza* st = machines[at];
    if (at + kAhead < machines.size()) {
      if (const ConfigValue* a = data->lookupOwn(machines[at + kAhead], address_kw)) {
        Ahead& next = ahead[(at + kAhead) % (2 * kAhead)];
        next.at = at + kAhead;
        next.hash = ConfigData::NameTable::hash(textOf(a));
        data->by_address_.prefetch(next.hash);
      }
    }
    const string& m = st->name();
    if (const ConfigValue* a = data->lookupOwn(st, address_kw)) {
      const Ahead& mine = ahead[at % (2 * kAhead)];
      const size_t address_hash = mine.at == at ? mine.hash : ConfigData::NameTable::hash(textOf(a));
      if (const ConfigStanza* first = data->by_address_.insert(&a->text(), st, address_hash))
        error(a->file(), a->line(),
              fmt("machines \"%s\" and \"%s\" have the same address %s", first->name().c_str(),
                  m.c_str(), a->text().c_str()));
    }
    if (const ConfigValue* al = data->lookupOwn(st, alias_kw)) {
      for (const string& name : al->asList()) {
        if (name.c_str()[0] == '-') {
          error(al->file(), al->line(),
                fmt("alias \"%s\" of machine \"%s\" may not begin with \"-\"", name.c_str(),
                    m.c_str()));
          continue;
        }
        // A machine's own name is found without an alias entry.
        if (strcmp(name.c_str(), ConfigData::kDefaultName) != 0 && data->find(CFG_MACHINE, name.c_str()) != nullptr) {
          error(al->file(), al->line(),
                fmt("alias \"%s\" of machine \"%s\" already names machine \"%s\"", name.c_str(),
                    m.c_str(), name.c_str()));
          continue;
        }
        auto it = data->alias_of_.find(name.c_str());
        if (it != data->alias_of_.end()) {
          error(al->file(), al->line(),
                fmt("alias \"%s\" of machine \"%s\" already names machine \"%s\"", name.c_str(),
                    m.c_str(), it->second.c_str()));
          continue;
        }
        data->alias_of_[name.c_str()] = m.c_str();
      }
    }
    // Most machines take their region from their group or the default
    // stanza: the values of the last few groups are not looked up again.
    const ConfigValue* region = data->lookupIn(st, region_kw);
    int region_known = 1;
    if (region != nullptr) {
      RegionSeen* seen = std::find_if(regions_seen, regions_seen + kRegionsSeen,
                                      [&](const RegionSeen& r) { return r.value == region; });
      if (seen == regions_seen + kRegionsSeen) {
        seen = &regions_seen[next_region_seen];
        next_region_seen = (next_region_seen + 1) % kRegionsSeen;
        seen->value = region;
        seen->known = region->text().length() == 0 || data->find(CFG_REGION, region->text().c_str()) != nullptr;
      }
      region_known = seen->known;
    }
    if (!region_known) {
      error(region->file(), region->line(),
            fmt("region \"%s\" of machine \"%s\" has no region stanza", region->text().c_str(),
                m.c_str()));
    }
    if (const ConfigValue* ad = data->lookupOwn(st, adapters_kw)) {
      for (const string& name : ad->asList()) {
        if (data->find(CFG_ADAPTER, name.c_str()) == nullptr) {
          error(ad->file(), ad->line(),
                fmt("adapter stanza \"%s\" of machine \"%s\" is not defined", name.c_str(),
                    m.c_str()));
          continue;
        }
        auto it = adapter_owner.find(name.c_str());
        if (it != adapter_owner.end() && it->second != m.c_str()) {
          error(ad->file(), ad->line(),
                fmt("adapter stanza \"%s\" belongs to machines \"%s\" and \"%s\"", name.c_str(),
                    it->second.c_str(), m.c_str()));
          continue;
        }
        adapter_owner[name.c_str()] = m.c_str();
      }
    }
  }

  // Manager candidate lists name machines of the configuration.
  auto checkMachines = [&](const ConfigValue* list) {
    if (list == nullptr || list->isDefault()) return;
    for (const string& name : list->asList()) {
      if (data->machineByName(name.c_str()) == nullptr)
        error(list->file(), list->line(),
              fmt("%s names \"%s\", which has no machine stanza", list->keyword()->name,
                  name.c_str()));
    }
  };
  checkMachines(data->cluster().own("CENTRAL_MANAGER_LIST"));
  checkMachines(data->cluster().own("RESOURCE_MGR_LIST"));
  for (const ConfigStanza* r : data->stanzas(CFG_REGION)) checkMachines(r->own("region_mgr_list"));
}

void ConfigReader::readAdminFile(const char* config_name, const Statement& st, Parsed* parsed) {
  string path;
  if (expand(*parsed, st, &path) == 0) {
    std::string p = trim(path.c_str());
    if (!p.empty() && p[0] != '/') {
      std::string dir(config_name);
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
      if (dir.empty()) dir = "/";
      p = dir + "/" + p;
    }
    if (!p.empty()) {
      struct stat a, b;
      if (stat(p.c_str(), &a) == 0 && stat(config_name, &b) == 0 && a.st_dev == b.st_dev &&
          a.st_ino == b.st_ino) {
        error(st.file(), st.line, "ADMIN_FILE names the configuration file itself");
      } else {
        FileText admin_text;
        size_t before = errors_.size();
        if (loadFile(p.c_str(), &admin_text) == 0) {
          parsed->admin_path = string(p.c_str());
          parsed->texts.push_back(std::move(admin_text));
          const FileText& kept = parsed->texts.back();
          parse(parsed->admin_path, kept.data(), kept.size, 1, parsed);
        } else if (errors_.size() > before) {
          // Say which statement named the file.
          errors_[before].message =
              errors_[before].message + fmt(" (named by ADMIN_FILE at %s:%d)", st.file().c_str(),
                                            st.line);
        }
      }
    }
  }
}

std::unique_ptr<ConfigData> ConfigReader::readFiles(const std::vector<string>& files) {
  errors_.clear();
  dropped_ = 0;
  if (files.empty()) {
    error("(none)", 0, "no configuration file is named");
    return nullptr;
  }
  Parsed parsed;
  parsed.config_file = files[0];
  const ConfigKeyword* admin_kw = findConfigKeyword("ADMIN_FILE");
  for (const string& file : files) {
    FileText text;
    parsed.files.push_back(file);
    if (loadFile(file.c_str(), &text) != 0) continue;
    parsed.texts.push_back(std::move(text));
    parse(file, parsed.texts.back().data(), parsed.texts.back().size, 0, &parsed);
    auto it = parsed.global_index.find(admin_kw);
    if (it == parsed.global_index.end()) continue;
    size_t before = parsed.files.size();
    parsed.admin_path = string();
    readAdminFile(file.c_str(), parsed.globals[it->second], &parsed);
    if (parsed.admin_path.length() > 0 && parsed.files.size() == before) parsed.files.push_back(parsed.admin_path);
    // Each file names its own administration file.
    parsed.global_index.erase(it);
  }
  parsed.admin_path = string();

  std::unique_ptr<ConfigData> data = build(&parsed);
  auto rank = [&](const ConfigError& e) {
    for (size_t i = 0; i < parsed.files.size(); ++i)
      if (e.file == parsed.files[i]) return int(i);
    return int(parsed.files.size());
  };
  std::stable_sort(errors_.begin(), errors_.end(), [&](const ConfigError& a, const ConfigError& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.line < b.line;
  });
  if (!errors_.empty() || dropped_ > 0) return nullptr;
  return data;
}

std::unique_ptr<ConfigData> ConfigReader::readText(const char* config_name,
                                                   const string& config_text) {
  errors_.clear();
  dropped_ = 0;
  return readSource(config_name, config_text.c_str(), size_t(config_text.length()));
}

std::unique_ptr<ConfigData> ConfigReader::readSource(const char* config_name, const char* text,
                                                     size_t size) {
  Parsed parsed;
  parsed.config_file = config_name;
  parse(parsed.config_file, text, size, 0, &parsed);

  const ConfigKeyword* admin_kw = findConfigKeyword("ADMIN_FILE");
  auto it = parsed.global_index.find(admin_kw);
  if (it != parsed.global_index.end()) readAdminFile(config_name, parsed.globals[it->second], &parsed);

  std::unique_ptr<ConfigData> data = build(&parsed);
  // Parsing and checking find errors in two sweeps: give them in file order.
  auto rank = [&](const ConfigError& e) { return e.file == parsed.config_file ? 0 : 1; };
  std::stable_sort(errors_.begin(), errors_.end(), [&](const ConfigError& a, const ConfigError& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.line < b.line;
  });
  if (!errors_.empty() || dropped_ > 0) return nullptr;
  return data;
}

std::unique_ptr<ConfigData> ConfigReader::read(const char* config_file) {
  errors_.clear();
  dropped_ = 0;
  if (config_file == nullptr || config_file[0] == '\0') {
    error("(none)", 0, "no configuration file is named");
    return nullptr;
  }
  FileText text;
  if (loadFile(config_file, &text) != 0) return nullptr;
  return readSource(config_file, text.data(), text.size);
}
