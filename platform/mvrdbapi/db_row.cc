/*
 * Turns a column table and the set of columns in use into SQL text, and moves values between the
 * row and an ODBC statement. A query uses getSelectStatement(), then bind_col() before fetching
 * and fetch_col() after each fetched row. An insert or update uses bind_param(), followed by
 * bind_key() for the by-key forms. ODBC is given addresses inside the row, so the row must stay
 * alive, and its columns in use unchanged, until the statement is done with them.
 */
#include "platform/mvrdbapi/db_row.h"

#include <strings.h>

#include "platform/mvrdbapi/db_library.h"

// The column table is not copied and must outlive the row. The values and NULL marks are sized
// from count_, which is therefore declared before them in the class.
DBRow::DBRow(const char* table, const DBColumn* columns, int count)
    : table_(table), columns_(columns), count_(count > MAX_COLUMNS ? MAX_COLUMNS : count),
      values_(count_), null_(count_, false) {
  useAllColumns();
}

int DBRow::columnIndex(const char* name) const {
  for (int i = 0; i < count_; i++)
    if (strcasecmp(columns_[i].name, name) == 0) return i;
  return -1;
}

// Replaces the earlier set. Indexes outside the table are dropped, and the order of the list has
// no effect: {2, 0} and {0, 2} give the same statements.
void DBRow::useColumns(std::initializer_list<int> columns) {
  uint64_t bits = 0;
  for (int c : columns)
    if (c >= 0 && c < count_) bits |= exp(c);
  _columns = bits;
}

void DBRow::useAllColumns() {
  _columns = 0;
  for (int i = 0; i < count_; i++) _columns |= exp(i);
}

// The setters also clear the NULL mark, so a value set after setNull() is the one that gets bound.
// The index is not range-checked.
void DBRow::setInt(int c, long long v) {
  values_[c].i = v;
  null_[c] = false;
}

void DBRow::setDouble(int c, double v) {
  values_[c].d = v;
  null_[c] = false;
}

void DBRow::setText(int c, const string& v) {
  values_[c].s = v;
  null_[c] = false;
}

// Pass 0 takes the fixed-size columns and pass 1 the texts. Columns typed TEXT, INT, TEXT, DOUBLE
// come out as 1, 3, 0, 2. Many drivers allow SQLGetData only on columns after the last bound one,
// so the texts, which are not bound, must come last.
std::vector<int> DBRow::selectOrder() const {
  std::vector<int> order;
  for (int pass = 0; pass < 2; pass++)
    for (int i = 0; i < count_; i++)
      if (usesColumn(i) && ((columns_[i].type == DBColumn::TEXT) == (pass == 1))) order.push_back(i);
  return order;
}

string DBRow::getSelectStatement(bool distinct) {
  string s(distinct ? "SELECT DISTINCT " : "SELECT ");
  std::vector<int> order = selectOrder();
  for (size_t i = 0; i < order.size(); i++) {
    if (i > 0) s += ", ";
    s += columns_[order[i]].name;
  }
  s += " FROM ";
  s += table_;
  return s;
}

// Names and markers grow together, so columns a and b of table t give "INSERT INTO t (a, b) VALUES
// (?, ?)". bind_param() walks the columns in the same order, which is what matches values to
// markers.
string DBRow::getInsertStatement() {
  string names, marks;
  for (int i = 0; i < count_; i++) {
    if (!usesColumn(i)) continue;
    if (names.length() > 0) {
      names += ", ";
      marks += ", ";
    }
    names += columns_[i].name;
    marks += "?";
  }
  return string("INSERT INTO ") + table_ + " (" + names + ") VALUES (" + marks + ")";
}

// Builds for instance " WHERE a = ? AND b = ?" from the key columns, whether or not they are in
// use. With no key column the result is empty and the statement covers the whole table.
static string key_where(const DBColumn* columns, int count) {
  string s;
  for (int i = 0; i < count; i++) {
    if (!columns[i].key) continue;
    s += s.length() == 0 ? " WHERE " : " AND ";
    s += columns[i].name;
    s += " = ?";
  }
  return s;
}

string DBRow::getUpdateStatement(bool byKey) {
  string s = string("UPDATE ") + table_ + " SET ";
  bool first = true;
  for (int i = 0; i < count_; i++) {
    if (!usesColumn(i)) continue;
    if (!first) s += ", ";
    first = false;
    s += columns_[i].name;
    s += " = ?";
  }
  if (byKey) s += key_where(columns_, count_);
  return s;
}

string DBRow::getDeleteStatement(bool byKey) {
  string s = string("DELETE FROM ") + table_;
  if (byKey) s += key_where(columns_, count_);
  return s;
}

string DBRow::getCountStatement() { return string("SELECT COUNT(*) FROM ") + table_; }

// Tells where the key markers start in a by-key update: with 3 columns in use the SET list takes
// markers 1 to 3, so bind_key() begins at 4.
int DBRow::updateParameterCount() const {
  int n = 0;
  for (int i = 0; i < count_; i++)
    if (usesColumn(i)) n++;
  return n;
}

// Each later fetch writes straight into values_ and _ind. Both integer types are read as 64 bits,
// because the target is the same field.
int DBRow::bind_col(SQLHANDLE, SQLHANDLE statement) {
  const OdbcApi* odbc = DBLibrary::api();
  if (odbc == nullptr) return DB_ERROR;
  std::vector<int> order = selectOrder();
  for (size_t n = 0; n < order.size(); n++) {
    int c = order[n];
    SQLRETURN rc = SQL_SUCCESS;
    switch (columns_[c].type) {
      case DBColumn::INT:
      case DBColumn::BIGINT:
        rc = odbc->SQLBindCol(statement, n + 1, SQL_C_SBIGINT, &values_[c].i, 0, &_ind[c]);
        break;
      case DBColumn::DOUBLE:
        rc = odbc->SQLBindCol(statement, n + 1, SQL_C_DOUBLE, &values_[c].d, 0, &_ind[c]);
        break;
      case DBColumn::TEXT:
        break;  // read by fetch_col
    }
    if (!db_ok(rc)) return rc;
  }
  return DB_SUCCESS;
}

int DBRow::fetch_col(SQLHANDLE, SQLHANDLE statement) {
  const OdbcApi* odbc = DBLibrary::api();
  if (odbc == nullptr) return DB_ERROR;
  std::vector<int> order = selectOrder();
  for (size_t n = 0; n < order.size(); n++) {
    int c = order[n];
    if (columns_[c].type != DBColumn::TEXT) {
      null_[c] = _ind[c] == SQL_NULL_DATA;
      // A driver leaves the bound buffer untouched for a NULL, so without this the value of the
      // previous row would remain.
      if (null_[c]) values_[c].i = 0, values_[c].d = 0;
      continue;
    }
    string text;
    char buf[512];
    for (;;) {
      SQLLEN ind = 0;
      // Each call returns the next piece and ind gives the length still unread before it. A text
      // of 1000 bytes gives 1000 and then 489: 511 bytes are taken first, then the last 489.
      SQLRETURN rc = odbc->SQLGetData(statement, n + 1, SQL_C_CHAR, buf, sizeof buf, &ind);
      if (rc == SQL_NO_DATA) break;  // the whole value was read
      if (!db_ok(rc)) return rc;
      _ind[c] = ind;
      if (ind == SQL_NULL_DATA) break;
      // A full buffer means the value goes on (its last byte is the NUL).
      bool more = rc == SQL_SUCCESS_WITH_INFO && (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf));
      text += string(buf, more ? static_cast<int>(sizeof buf) - 1 : static_cast<int>(ind));
      if (!more) break;
    }
    null_[c] = _ind[c] == SQL_NULL_DATA;
    values_[c].s = text;
  }
  return DB_SUCCESS;
}

// A key column that is also in use is bound twice in a by-key update, in SET and in WHERE, from
// the same value, so such an update cannot change a key.
int DBRow::bindValue(SQLHANDLE statement, int param, int c) {
  const OdbcApi* odbc = DBLibrary::api();
  if (odbc == nullptr) return DB_ERROR;
  Value& v = values_[c];
  if (null_[c]) {
    _ind[c] = SQL_NULL_DATA;
    return odbc->SQLBindParameter(statement, param, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0,
                                  &_ind[c]);
  }
  // Clears a SQL_NULL_DATA left by an earlier bind or fetch, which would send the value as NULL.
  _ind[c] = 0;
  switch (columns_[c].type) {
    case DBColumn::INT:
    case DBColumn::BIGINT:
      return odbc->SQLBindParameter(statement, param, SQL_PARAM_INPUT, SQL_C_SBIGINT,
                                    columns_[c].type == DBColumn::INT ? SQL_INTEGER : SQL_BIGINT, 0, 0, &v.i,
                                    0, &_ind[c]);
    case DBColumn::DOUBLE:
      return odbc->SQLBindParameter(statement, param, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 0, 0, &v.d, 0,
                                    &_ind[c]);
    case DBColumn::TEXT:
    default:
      _ind[c] = v.s.length();
      // An empty text passes a column size of 1, since drivers may refuse 0 for a VARCHAR; the
      // length in _ind still says 0.
      return odbc->SQLBindParameter(statement, param, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                                    v.s.length() > 0 ? v.s.length() : 1, 0, const_cast<char*>(v.s.c_str()),
                                    v.s.length() + 1, &_ind[c]);
  }
}

// The columns in use, in table order: the insert's values and the
// update's SET list alike.
int DBRow::bind_param(SQLHANDLE, SQLHANDLE statement) {
  int param = 1;
  for (int c = 0; c < count_; c++) {
    if (!usesColumn(c)) continue;
    int rc = bindValue(statement, param++, c);
    if (!db_ok(rc)) return rc;
  }
  return DB_SUCCESS;
}

int DBRow::bind_key(SQLHANDLE statement, int first) {
  int param = first;
  for (int c = 0; c < count_; c++) {
    if (!columns_[c].key) continue;
    int rc = bindValue(statement, param++, c);
    if (!db_ok(rc)) return rc;
  }
  return DB_SUCCESS;
}

// Writes for instance "t { a=1 b='x' }". NULL has no quotes, which tells it from a text with those
// letters.
void DBRow::dump(std::ostream& out) {
  out << table_ << " {";
  for (int c = 0; c < count_; c++) {
    if (!usesColumn(c)) continue;
    out << " " << columns_[c].name << "=";
    if (null_[c]) {
      out << "NULL";
      continue;
    }
    switch (columns_[c].type) {
      case DBColumn::INT:
      case DBColumn::BIGINT:
        out << values_[c].i;
        break;
      case DBColumn::DOUBLE:
        out << values_[c].d;
        break;
      case DBColumn::TEXT:
        out << "'" << values_[c].s.c_str() << "'";
        break;
    }
  }
  out << " }";
}
