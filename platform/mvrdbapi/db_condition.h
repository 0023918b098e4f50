// The selection and order of a select, count, update or delete: column
// tests joined by AND, each compared with a bound value, and an ORDER BY
// list. Column names come from the program (the row classes' names) and
// must be plain identifiers; values never enter the statement text. A
// condition given a name that is not an identifier is invalid, and every
// statement run with it fails.
//
//   DBCondition c;
//   c.equals("clusterID", id).beginsWith("job_step_id", job + ".")
//    .orderBy("frequency", true);
//
// Not thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_CONDITION_H
#define MORV_PLATFORM_MVRDBAPI_DB_CONDITION_H

#include <vector>

#include "lib/util/mvstring.h"
#include "platform/mvrdbapi/db_value.h"

class DBCondition {
 public:
  DBCondition() : valid_(true) {}

  DBCondition& equals(const char* column, const DBValue& value) { return add(column, " = ?", value); }
  DBCondition& notEquals(const char* column, const DBValue& value) { return add(column, " <> ?", value); }
  DBCondition& lessThan(const char* column, const DBValue& value) { return add(column, " < ?", value); }
  DBCondition& greaterThan(const char* column, const DBValue& value) { return add(column, " > ?", value); }
  // Rows whose text column begins with 'prefix', taken literally: its
  // wildcard characters are escaped, so "%" and "_" match only themselves.
  DBCondition& beginsWith(const char* column, const string& prefix);
  DBCondition& orderBy(const char* column, bool descending = false);

  bool valid() const { return valid_; }
  bool hasTests() const { return !tests_.empty(); }
  int parameterCount() const { return static_cast<int>(values_.size()); }

  // " WHERE ... ORDER BY ..." (either part may be absent), with markers.
  string whereText() const;
  string orderText() const;
  // The selection with its values, for log lines ("clusterID = 3 AND
  // energy_tag_name = 'hot'"); "(none)" when there is no test.
  string describe() const;

  // Binds the values as parameters 'first', 'first' + 1, ... of 'stmt'.
  int bind(SQLHSTMT stmt, int first);

  // True when 'name' is a plain SQL identifier.
  static bool isIdentifier(const char* name);

 private:
  DBCondition& add(const char* column, const char* op, const DBValue& value);

  struct Test {
    string column;
    string text;     // the test with its marker
    int value;       // index into values_
  };
  bool valid_;
  std::vector<Test> tests_;
  std::vector<DBValue> values_;
  std::vector<string> order_;
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_CONDITION_H
