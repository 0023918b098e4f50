/*
 * Loads an ODBC driver manager, resolves its functions into one table and makes one environment
 * that all users share. init() builds these in local variables and publishes them only when each
 * step has worked; the last release() takes them down again. Both run under one mutex, while the
 * getters read just an atomic flag, so a caller must hold a count for as long as it uses what they
 * return.
 */
#include "platform/mvrdbapi/db_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/util/dprintf.h"

namespace {

std::mutex lib_lock;  // guards every value below
void* lib_handle = nullptr;
int lib_count = 0;
OdbcApi lib_api;
SQLHENV lib_env = SQL_NULL_HENV;
char lib_name[256] = "libodbc.so";
std::atomic<bool> lib_loaded{false};
std::atomic<int> trace_level{0};

// Resolves every entry point; false when one is missing.
bool resolve(void* h, OdbcApi* api) {
// The member name is also the symbol looked up, so a new OdbcApi member must be spelled exactly
// like the exported function. The return leaves resolve() at the first missing symbol.
#define MORV_ODBC_SYM(n)                                       \
  api->n = reinterpret_cast<decltype(api->n)>(dlsym(h, #n)); \
  if (api->n == nullptr) return false;
  MORV_ODBC_SYM(SQLAllocHandle)
  MORV_ODBC_SYM(SQLFreeHandle)
  MORV_ODBC_SYM(SQLSetEnvAttr)
  MORV_ODBC_SYM(SQLSetConnectAttr)
  MORV_ODBC_SYM(SQLGetConnectAttr)
  MORV_ODBC_SYM(SQLConnect)
  MORV_ODBC_SYM(SQLDisconnect)
  MORV_ODBC_SYM(SQLGetInfo)
  MORV_ODBC_SYM(SQLEndTran)
  MORV_ODBC_SYM(SQLPrepare)
  MORV_ODBC_SYM(SQLExecute)
  MORV_ODBC_SYM(SQLExecDirect)
  MORV_ODBC_SYM(SQLBindParameter)
  MORV_ODBC_SYM(SQLBindCol)
  MORV_ODBC_SYM(SQLFetch)
  MORV_ODBC_SYM(SQLGetData)
  MORV_ODBC_SYM(SQLCloseCursor)
  MORV_ODBC_SYM(SQLFreeStmt)
  MORV_ODBC_SYM(SQLRowCount)
  MORV_ODBC_SYM(SQLMoreResults)
  MORV_ODBC_SYM(SQLGetDiagRec)
#undef MORV_ODBC_SYM
  return true;
}

// Opens 'name'; for the development name "libodbc.so", which only the
// development package provides, the run-time library's versioned name is
// tried as well.
void* open_library(const char* name) {
  // RTLD_NOW makes unresolved symbols fail here and not at a later call, and RTLD_NODELETE keeps
  // the code mapped after dlclose().
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (h == nullptr && strcmp(name, "libodbc.so") == 0) h = dlopen("libodbc.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  return h;
}

}  // namespace

bool DBLibrary::init(const char* name) {
  std::lock_guard<std::mutex> g(lib_lock);
  // While the library is loaded the name is ignored and only the count goes up.
  if (lib_count > 0) {
    lib_count++;
    return true;
  }
  // A copy is needed because the name may be lib_name itself, and the snprintf into lib_name below
  // must not read from its own target.
  char chosen[sizeof lib_name];
  snprintf(chosen, sizeof chosen, "%s", name != nullptr && *name != '\0' ? name : lib_name);
  name = chosen;
  void* h = open_library(name);
  if (h == nullptr) {
    const char* why = dlerror();
    dprintfx(D_ALWAYS, "DBLibrary::init: cannot load %s: %s\n", name, why ? why : "unknown error");
    return false;
  }
  OdbcApi api;
  memset(&api, 0, sizeof api);
  if (!resolve(h, &api)) {
    dprintfx(D_ALWAYS, "DBLibrary::init: %s is not an ODBC driver manager\n", name);
    dlclose(h);
    return false;
  }
  SQLHENV env = SQL_NULL_HENV;
  // The ODBC version has to be set before a connection handle can be allocated from the
  // environment.
  if (!db_ok(api.SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)) ||
      !db_ok(api.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    dprintfx(D_ALWAYS, "DBLibrary::init: cannot make an ODBC environment with %s\n", name);
    if (env != SQL_NULL_HENV) api.SQLFreeHandle(SQL_HANDLE_ENV, env);
    dlclose(h);
    return false;
  }
  lib_handle = h;
  lib_api = api;
  lib_env = env;
  snprintf(lib_name, sizeof lib_name, "%s", name);
  lib_count = 1;
  // Set last, so that a reader who sees true finds the table and the environment filled in.
  lib_loaded = true;
  return true;
}

void DBLibrary::release() {
  std::lock_guard<std::mutex> g(lib_lock);
  // A release() without a matching init() does nothing, so the count cannot go below 0.
  if (lib_count == 0) return;
  if (--lib_count > 0) return;
  lib_loaded = false;
  lib_api.SQLFreeHandle(SQL_HANDLE_ENV, lib_env);
  lib_env = SQL_NULL_HENV;
  dlclose(lib_handle);
  lib_handle = nullptr;
  memset(&lib_api, 0, sizeof lib_api);
}

bool DBLibrary::isLoaded() { return lib_loaded; }

const OdbcApi* DBLibrary::api() { return lib_loaded ? &lib_api : nullptr; }

SQLHENV DBLibrary::environment() { return lib_loaded ? lib_env : SQL_NULL_HENV; }

void dbtrace_config(int level) { trace_level = level < 0 ? 0 : level; }

int dbtrace_level() { return trace_level; }
