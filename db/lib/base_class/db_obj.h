// The base of every table-row class of the database library. A row object
// holds the values of one row of its table; '_columns' says which columns
// of the table are in use (bit n for column n), so that a select, insert or
// update touches only those, and '_ind' holds the ODBC length/null
// indicator of each column for the binding calls.
//
// The four binding operations are given the connection handle and the
// statement handle (in that order) of the statement being run; each returns
// an ODBC result code (0 or 1 success, negative failure). The statement
// texts are empty here: a row class overrides the ones its table supports.
// Not thread-safe; a row belongs to one thread at a time.
#ifndef MORV_DB_LIB_BASE_CLASS_DB_OBJ_H
#define MORV_DB_LIB_BASE_CLASS_DB_OBJ_H

#include <sql.h>

#include <bitset>
#include <cstdint>
#include <ostream>
#include <typeinfo>

#include "db/lib/base_class/obj.h"
#include "lib/util/mvstring.h"

class DBObj : public Obj {
 public:
  enum { MAX_COLUMNS = 64 };

  DBObj() : _columns(0) {
    for (int i = 0; i < MAX_COLUMNS; i++) _ind[i] = 0;
  }
  ~DBObj() override {}

  // Binds the result columns of a select to the row's values.
  virtual int bind_col(SQLHANDLE connection, SQLHANDLE statement) = 0;
  // Binds the row's values as the parameters of an insert or update.
  virtual int bind_param(SQLHANDLE connection, SQLHANDLE statement) = 0;
  // Completes the row after a fetch (the columns read piecewise).
  virtual int fetch_col(SQLHANDLE connection, SQLHANDLE statement) = 0;
  // Writes the row's values for tracing.
  virtual void dump(std::ostream& out) = 0;

  virtual const std::type_info& typeinfo() const { return typeid(DBObj); }

  // Statement texts with '?' parameter markers. 'byKey' asks for the form
  // that selects this one row by its key columns.
  virtual string getDeleteStatement(bool byKey) {
    (void)byKey;
    return string();
  }
  virtual string getInsertStatement() { return string(); }
  virtual string getUpdateStatement(bool byKey) {
    (void)byKey;
    return string();
  }
  // 'distinct' asks for distinct rows only.
  virtual string getSelectStatement(bool distinct) {
    (void)distinct;
    return string();
  }

  // The bit of column 'column' in '_columns'; 0 outside 0..63.
  static uint64_t exp(int column) {
    return (column >= 0 && column < MAX_COLUMNS) ? (uint64_t{1} << column) : 0;
  }
  // Takes the columns in use from a bit set (bits 64 and above name no
  // column and are ignored).
  void setBitMap(const std::bitset<1024>& bits) {
    _columns = 0;
    for (int i = 0; i < MAX_COLUMNS; i++)
      if (bits.test(i)) _columns |= exp(i);
  }
  uint64_t columns() const { return _columns; }
  void setColumns(uint64_t columns) { _columns = columns; }
  bool usesColumn(int column) const { return (_columns & exp(column)) != 0; }

 protected:
  uint64_t _columns;        // bit map of the columns in use
  SQLLEN _ind[MAX_COLUMNS];  // indicator of each column
};

#endif  // MORV_DB_LIB_BASE_CLASS_DB_OBJ_H
