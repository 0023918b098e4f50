/*
 * Builds the WHERE and ORDER BY text of a statement with a marker in place of each value, and
 * binds the values to those markers afterwards. Tests go through add(), which appends one test and
 * one value together, so marker order and binding order stay the same.
 */
#include "platform/mvrdbapi/db_condition.h"

#include <cstddef>

#include "platform/mvrdbapi/db_library.h"

namespace {

// The escape character of prefix matches; chosen over the backslash so that
// no driver's string-literal rules can change its meaning.
const char kLikeEscape = '!';

}  // namespace

// A digit may not come first: "a1" passes and "1a" does not. The length must be 1 to 63.
bool DBCondition::isIdentifier(const char* name) {
  if (name == nullptr) return false;
  int n = 0;
  for (const char* p = name; *p != '\0'; p++, n++) {
    char c = *p;
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && n > 0)) return false;
  }
  return n > 0 && n <= 63;
}

DBCondition& DBCondition::add(const char* column, const char* op, const DBValue& value) {
  // The rejected test leaves no trace in whereText(), which would then select more rows than
  // asked; valid() is what tells the caller.
  if (!isIdentifier(column)) {
    valid_ = false;
    return *this;
  }
  Test t;
  t.column = column;
  t.text = string(column) + op;
  t.value = static_cast<int>(values_.size());
  tests_.push_back(t);
  values_.push_back(value);
  return *this;
}

DBCondition& DBCondition::beginsWith(const char* column, const string& prefix) {
  string pattern;
  for (int i = 0; i < prefix.length(); i++) {
    char c = prefix.c_str()[i];
    // "a_b!" becomes "a!_b!!%", where only the last % is a wildcard.
    if (c == '%' || c == '_' || c == kLikeEscape) pattern += kLikeEscape;
    pattern += c;
  }
  pattern += '%';
  return add(column, " LIKE ? ESCAPE '!'", DBValue(pattern));
}

DBCondition& DBCondition::orderBy(const char* column, bool descending) {
  if (!isIdentifier(column)) {
    valid_ = false;
    return *this;
  }
  order_.push_back(string(column) + (descending ? " DESC" : " ASC"));
  return *this;
}

string DBCondition::whereText() const {
  string s;
  for (size_t i = 0; i < tests_.size(); i++) {
    s += i == 0 ? " WHERE " : " AND ";
    s += tests_[i].text;
  }
  return s;
}

string DBCondition::orderText() const {
  string s;
  for (size_t i = 0; i < order_.size(); i++) {
    s += i == 0 ? " ORDER BY " : ", ";
    s += order_[i];
  }
  return s;
}

string DBCondition::describe() const {
  if (tests_.empty()) return string("(none)");
  string s;
  for (size_t i = 0; i < tests_.size(); i++) {
    if (i > 0) s += " AND ";
    string text = tests_[i].text;
    // A column name cannot hold '?', so the first one is the marker. In "clusterID = ?" it is at
    // 12 and nothing follows it.
    int mark = text.find('?');
    if (mark >= 0) text = substr(text, 0, mark) + values_[tests_[i].value].display() +
                          substr(text, mark + 1, text.length() - mark - 1);
    s += text;
  }
  return s;
}

// With first = 3 and two values, parameters 3 and 4 are bound; the first failure ends the loop.
int DBCondition::bind(SQLHSTMT stmt, int first) {
  for (size_t i = 0; i < values_.size(); i++) {
    int rc = values_[i].bind(stmt, first + static_cast<int>(i));
    if (!db_ok(rc)) return rc;
  }
  return DB_SUCCESS;
}
