// For the tests of the database library only: a scratch database of each
// kind, registered in an odbc.ini of the test's own (through ODBCINI), never
// in the machine's files.
//
// SQLite: a file in a scratch folder, through the SQLite ODBC driver given
// by path. PostgreSQL: a database created for the test through the data
// source MORV_TEST_PG_DSN (scripts/lib/postgres.sh sets it up), dropped
// again at the end; without that variable the PostgreSQL tests skip.
#ifndef MORV_PLATFORM_MVRDBAPI_DB_TEST_SUPPORT_H
#define MORV_PLATFORM_MVRDBAPI_DB_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/odbc_drivers.h"

// The SQLite ODBC driver leaks the few allocations it makes when it reads
// its data source settings at each connect; they are not this library's.
// The full stack is needed to see that the driver made them.
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() {
  return "leak:libsqlite3odbc.so\n";
}
extern "C" __attribute__((weak, used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

// Leak checking, when the leak sanitizer is in (weak: absent otherwise).
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace dbtest {

// Allocations made while one lives are not reported as leaks: for the
// driver calls whose error paths leak inside the driver.
struct DriverLeaksIgnored {
  DriverLeaksIgnored() {
    if (__lsan_disable) __lsan_disable();
  }
  ~DriverLeaksIgnored() {
    if (__lsan_enable) __lsan_enable();
  }
};

enum Backend { SQLITE, POSTGRESQL };

inline const char* backendName(Backend b) { return b == SQLITE ? "SQLite" : "PostgreSQL"; }

// Prints the backend's name in the test names.
struct BackendName {
  std::string operator()(const ::testing::TestParamInfo<Backend>& info) const { return backendName(info.param); }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of section [name] of an ini file, without the header.
inline std::string iniSection(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inside = strcasecmp(line.c_str(), ("[" + name + "]").c_str()) == 0;
      continue;
    }
    if (inside && line.compare(0, 9, "Database=") != 0 && line.compare(0, 8, "Database") != 0) out += line + "\n";
  }
  return out;
}

// A scratch database with the schema, and its data source.
class ScratchDatabase {
 public:
  // False (with the reason in skip_reason) when the backend is unavailable.
  bool open(Backend backend) {
    backend_ = backend;
    char tmpl[] = "/tmp/morv-dbtest-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return fail("cannot make a scratch folder");
    dir_ = tmpl;
    static int counter = 0;
    dsn_ = "morv_t_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    std::string ini;
    if (backend == SQLITE) {
      if (std::string(MORV_SQLITE_ODBC_DRIVER).find("NOTFOUND") != std::string::npos)
        return fail("the SQLite ODBC driver (libsqliteodbc) was not found at build time");
      ini = "[" + dsn_ + "]\nDriver=" MORV_SQLITE_ODBC_DRIVER "\nDatabase=" + dir_ + "/test.db\nTimeout=30000\n";
    } else {
      const char* admin = getenv("MORV_TEST_PG_DSN");
      const char* sysini = getenv("ODBCSYSINI");
      if (admin == nullptr || *admin == '\0' || sysini == nullptr) {
        skip_reason_ =
            "PostgreSQL tests skipped: MORV_TEST_PG_DSN and ODBCSYSINI are not set "
            "(scripts/test.sh starts a test server through scripts/lib/postgres.sh)";
        return false;
      }
      admin_dsn_ = admin;
      std::string section = iniSection(readFile(std::string(sysini) + "/odbc.ini"), admin_dsn_);
      if (section.empty()) return fail("data source " + admin_dsn_ + " is not in $ODBCSYSINI/odbc.ini");
      ini = "[" + dsn_ + "]\n" + section + "Database=" + dsn_ + "\n";
      if (!adminExecute("CREATE DATABASE " + dsn_)) return fail("cannot create database " + dsn_);
      created_ = true;
    }
    std::ofstream(dir_ + "/odbc.ini") << ini;
    setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
    DBConnection conn(dsn_.c_str(), nullptr, nullptr, nullptr);
    if (!db_ok(conn.connect())) return fail("cannot connect to " + dsn_);
    if (DBSchema::create(&conn) != DB_SUCCESS) return fail("cannot create the schema in " + dsn_);
    return true;
  }

  ~ScratchDatabase() {
    if (created_) adminExecute("DROP DATABASE IF EXISTS " + dsn_ + " WITH (FORCE)");
    if (!dir_.empty()) {
      unlink((dir_ + "/test.db").c_str());
      unlink((dir_ + "/test.db-journal").c_str());
      unlink((dir_ + "/odbc.ini").c_str());
      rmdir(dir_.c_str());
    }
  }

  // Runs a fixed statement through the administrative data source.
  bool adminExecute(const std::string& sql) {
    DBConnection admin(admin_dsn_.c_str(), nullptr, nullptr, nullptr);
    return db_ok(admin.connect()) && db_ok(admin.executeStatement(sql.c_str()));
  }

  const char* dsn() const { return dsn_.c_str(); }
  Backend backend() const { return backend_; }
  const std::string& skipReason() const { return skip_reason_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  Backend backend_ = SQLITE;
  std::string dir_;
  std::string dsn_;
  std::string admin_dsn_;
  std::string skip_reason_;
  std::string error_;
  bool created_ = false;
};

// Opens the scratch database of 'backend' in a fixture's SetUp: skips the
// test when the backend is not set up, fails it when it is and breaks.
#define MORV_OPEN_SCRATCH_DB(db, backend)                       \
  do {                                                          \
    if (!(db).open(backend)) {                                  \
      if (!(db).skipReason().empty()) GTEST_SKIP() << (db).skipReason(); \
      FAIL() << (db).error();                                   \
    }                                                           \
  } while (0)

}  // namespace dbtest

#endif  // MORV_PLATFORM_MVRDBAPI_DB_TEST_SUPPORT_H
