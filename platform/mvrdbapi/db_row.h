// A table-row class described by a column table. The row classes of this
// library (one per table) derive from DBRow and give their table's name and
// columns; DBRow builds their statements and binds their values. Values of
// fixed size are bound to the statement; texts are read piecewise after
// each fetch, so a text of any length comes back whole. A column that is
// NULL in the database reads as 0 or the empty text, and isNull() says so.
//
// Every column is in use after construction; useColumns() narrows the set.
// Not thread-safe.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_ROW_H
#define MORV_PLATFORM_MVRDBAPI_DB_ROW_H

#include <initializer_list>
#include <ostream>
#include <vector>

#include "db/lib/base_class/db_obj.h"
#include "lib/util/mvstring.h"

struct DBColumn {
  enum Type { INT, BIGINT, DOUBLE, TEXT };
  const char* name;
  Type type;
  bool key;  // part of the table's key
};

class DBRow : public DBObj {
 public:
  // 'columns' is the table's column list (static, at most 64 entries).
  DBRow(const char* table, const DBColumn* columns, int count);
  ~DBRow() override {}

  const char* tableName() const { return table_; }
  int columnCount() const { return count_; }
  const DBColumn& column(int i) const { return columns_[i]; }
  // Index of the column named 'name' (case ignored), -1 when none.
  int columnIndex(const char* name) const;

  // Puts exactly these columns in use.
  void useColumns(std::initializer_list<int> columns);
  void useAllColumns();

  int bind_col(SQLHANDLE connection, SQLHANDLE statement) override;
  int bind_param(SQLHANDLE connection, SQLHANDLE statement) override;
  int fetch_col(SQLHANDLE connection, SQLHANDLE statement) override;
  void dump(std::ostream& out) override;

  // The columns in use: fixed-size ones first, texts last, in table order.
  string getSelectStatement(bool distinct) override;
  string getInsertStatement() override;
  // "UPDATE t SET c = ?, ..." over the columns in use.
  string getUpdateStatement(bool byKey) override;
  string getDeleteStatement(bool byKey) override;
  string getCountStatement();
  // Binds the key columns' values from parameter 'first' on (for the byKey
  // statement forms).
  int bind_key(SQLHANDLE statement, int first);
  // Number of parameters bind_param binds for an update.
  int updateParameterCount() const;

  bool isNull(int column) const { return null_[column]; }
  void setNull(int column) { null_[column] = true; }

 protected:
  int getInt(int c) const { return static_cast<int>(value(c).i); }
  long long getBigInt(int c) const { return value(c).i; }
  double getDouble(int c) const { return value(c).d; }
  const string& getText(int c) const { return value(c).s; }
  void setInt(int c, long long v);
  void setDouble(int c, double v);
  void setText(int c, const string& v);

 private:
  struct Value {
    SQLBIGINT i = 0;
    double d = 0;
    string s;
  };
  const Value& value(int c) const { return values_[c]; }
  // Columns in use in select-list order.
  std::vector<int> selectOrder() const;
  int bindValue(SQLHANDLE statement, int param, int column);

  const char* table_;
  const DBColumn* columns_;
  int count_;
  std::vector<Value> values_;
  std::vector<bool> null_;
};

#endif  // MORV_PLATFORM_MVRDBAPI_DB_ROW_H
