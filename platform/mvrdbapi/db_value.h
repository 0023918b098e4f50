// One value passed to the database as a bound parameter, and an ordered
// list of them. Values are copied in, so a list stays valid after the
// caller's strings change. Not thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_VALUE_H
#define MORV_PLATFORM_MVRDBAPI_DB_VALUE_H

#include <sql.h>

#include <cstdint>
#include <vector>

#include "lib/util/mvstring.h"

class DBValue {
 public:
  enum Type { DB_NULL, DB_INT, DB_BIGINT, DB_DOUBLE, DB_TEXT };

  DBValue() : type_(DB_NULL) {}
  DBValue(int v) : type_(DB_INT), i32_(v) {}
  DBValue(long long v) : type_(DB_BIGINT), i64_(v) {}
  DBValue(double v) : type_(DB_DOUBLE), d_(v) {}
  DBValue(const char* v) : type_(v ? DB_TEXT : DB_NULL), s_(v) {}
  DBValue(const string& v) : type_(DB_TEXT), s_(v) {}

  Type type() const { return type_; }
  int asInt() const { return type_ == DB_BIGINT ? static_cast<int>(i64_) : i32_; }
  long long asBigInt() const { return type_ == DB_INT ? i32_ : i64_; }
  double asDouble() const { return d_; }
  const string& asText() const { return s_; }

  // Binds the value as input parameter 'n' (1-based) of 'stmt'. The value
  // must stay unchanged until the statement has run.
  int bind(SQLHSTMT stmt, int n);

  // The value as text for a log line: texts quoted, numbers as they are.
  string display() const;

 private:
  Type type_;
  SQLINTEGER i32_ = 0;
  SQLBIGINT i64_ = 0;
  double d_ = 0;
  string s_;
  SQLLEN ind_ = 0;
};

// The parameters of a procedure call, in order.
class DBParams {
 public:
  DBParams& add(const DBValue& v) {
    values_.push_back(v);
    return *this;
  }
  int count() const { return static_cast<int>(values_.size()); }
  const DBValue& operator[](int i) const { return values_[i]; }
  DBValue& operator[](int i) { return values_[i]; }

 private:
  std::vector<DBValue> values_;
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_VALUE_H
