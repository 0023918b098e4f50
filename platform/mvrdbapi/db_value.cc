/*
 * Hands one typed value to ODBC as an input parameter and formats the same value for log lines.
 * Both methods switch on the type tag set at construction. Binding passes addresses inside the
 * object, its number or text and its length indicator, and ODBC reads them when the statement
 * runs, so the object must neither move nor change between the two steps.
 */
#include "platform/mvrdbapi/db_value.h"

#include <cstdio>

#include "platform/mvrdbapi/db_library.h"

int DBValue::bind(SQLHSTMT stmt, int n) {
  const OdbcApi* odbc = DBLibrary::api();
  if (odbc == nullptr) return DB_ERROR;
  switch (type_) {
    case DB_INT:
      ind_ = 0;
      return odbc->SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &i32_, 0,
                                    &ind_);
    case DB_BIGINT:
      ind_ = 0;
      return odbc->SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &i64_, 0,
                                    &ind_);
    case DB_DOUBLE:
      ind_ = 0;
      return odbc->SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &d_, 0,
                                    &ind_);
    case DB_TEXT: {
      // An empty text keeps length 0 and so stays distinct from NULL, but its column size is given
      // as 1 because drivers may refuse a size of 0.
      ind_ = s_.length();
      SQLULEN size = s_.length() > 0 ? s_.length() : 1;
      return odbc->SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, size, 0,
                                    const_cast<char*>(s_.c_str()), s_.length() + 1, &ind_);
    }
    case DB_NULL:
    default:
      // The indicator alone makes the parameter NULL, so no data buffer is needed.
      ind_ = SQL_NULL_DATA;
      return odbc->SQLBindParameter(stmt, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                    &ind_);
  }
}

string DBValue::display() const {
  char buf[64];
  switch (type_) {
    case DB_INT:
      return string(static_cast<int>(i32_));
    case DB_BIGINT:
      return string(static_cast<int64_t>(i64_));
    case DB_DOUBLE:
      snprintf(buf, sizeof buf, "%g", d_);
      return string(buf);
    case DB_TEXT:
      return string("'") + s_ + "'";
    default:
      return string("NULL");
  }
}
