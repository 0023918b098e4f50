// The administration operations of the platform library that the
// administrators' commands call: the configuration database (mvr_config),
// the spool move (mvr_move_spool), the cluster's authentication material
// (mvr_cluster_auth), and mvr_error for their error records.
//
// Lists passed in and handed back are null-terminated arrays of malloc
// texts; a list handed back belongs to the caller (free every entry, then
// the array). An error record is an MvError (lib/api/common/mv_error.h);
// mvr_error prints or returns it and frees it. Single-threaded.
#ifndef MORV_H_MVR_ADMIN_API_H
#define MORV_H_MVR_ADMIN_API_H

#include "h/mvr_api.h"

class MvError;

// ------------------------------------------------------- error records

enum mvr_error_opt {
  MVR_ERROR_PRINT_STDOUT = 0,   // print on standard output
  MVR_ERROR_PRINT_STDERR = 1,   // print on standard error
  MVR_ERROR_RETURN_STRING = 2,  // hand the text back
  MVR_ERROR_FREE = 3,           // only free the record
};

// Does with '*error' what 'option' says and frees it (*error becomes
// null). Returns the text for MVR_ERROR_RETURN_STRING (malloc, the caller
// frees it), otherwise null. A null record prints nothing.
char* mvr_error(MvError** error, int option);

// ------------------------------------------------- configuration database

enum MVR_config_op {
  R_CONFIG_I = 0,         // fill the database from configuration files
  R_CONFIG_C = 1,         // change keyword values of machines
  R_CONFIG_D = 2,         // show keyword values of machines
  R_CONFIG_STANZA_C = 3,  // change keyword values of one stanza
  R_CONFIG_STANZA_D = 4,  // show stanzas
  R_CONFIG_STANZA_A = 5,  // add stanzas
  R_CONFIG_STANZA_R = 6,  // remove stanzas
  R_CONFIG_STANZA_F = 7,  // add the stanzas of a stanza file
};

// Results of mvr_config.
enum {
  MVR_CONFIG_OK = 0,
  MVR_CONFIG_BAD_REQUEST = -1,  // wrong version, operation or input list
  MVR_CONFIG_DB_ERROR = -2,     // the database could not be reached or read
  MVR_CONFIG_CHECK_ERROR = -3,  // the configuration would not be valid
  MVR_CONFIG_DB_UPDATE = -4,    // writing to the database failed
  MVR_CONFIG_NO_ODBC = -10,     // the ODBC driver manager cannot be loaded
  MVR_CONFIG_NO_DSN = -11,      // no MorvDB value in the master configuration file
};

// Runs one operation on the configuration database that the master
// configuration file names (MorvDB). 'version' is MVR_API_VERSION.
//
// 'input' by operation (doc/admin-commands.md): R_CONFIG_I the
// configuration files; R_CONFIG_C "keyword=value" items; R_CONFIG_D
// keywords; R_CONFIG_STANZA_C a stanza "kind=name[:adapter]" and then
// "keyword=value" items; R_CONFIG_STANZA_D, _A and _R stanzas
// ("kind[=name[:adapter]]"); R_CONFIG_STANZA_F one stanza file. 'hosts'
// are the machines of R_CONFIG_C and R_CONFIG_D ("default": the default
// machine stanza, or the global statements for cluster keywords).
//
// On success returns 0 and, for R_CONFIG_D and R_CONFIG_STANZA_D, a new
// list in '*result' ("stanza:keyword=value" entries, and the lines of the
// stanzas). On failure returns a negative code above and a new record in
// '*error'. A change is checked as a whole before anything is written and
// is written in one transaction; unless 'no_reconfig' is set, the cluster
// is then told to reconfigure (mvrctl -g reconfig from the configured BIN
// folder).
int mvr_config(int version, int operation, char** input, char*** result, char** hosts, MvError** error,
               int no_reconfig);

// ------------------------------------------ cluster authentication material

enum mvr_cluster_auth_op { MVR_CLUSTER_AUTH_GENKEY = 0 };

struct mvr_cluster_auth_param {
  int op;  // mvr_cluster_auth_op
};

// Carries out each request of the null-terminated list 'requests'.
// MVR_CLUSTER_AUTH_GENKEY makes, in the folder named by the cluster
// keyword CLUSTER_AUTH_DIR: a private key (cluster_key.pem, mode 0600), its
// public key (cluster_key_pub.pem), a self-signed certificate
// (cluster_cert.pem) and the folder authorized_keys (mode 0700); files are
// written whole (a temporary file, fsync, rename), so an old key is
// replaced or kept, never cut. Returns 0 on success, -1 on failure;
// '*messages' receives the outcome lines in both cases.
int mvr_cluster_auth(int version, mvr_cluster_auth_param** requests, MvError** messages);

// ------------------------------------------------------------ spool move

enum mvr_move_spool_data { MVR_MOVE_SPOOL_JOBS = 0 };

struct mvr_move_spool_param {
  char** schedd_host;     // null-terminated list; the first host is used
  char* spool_directory;  // the folder whose job records are moved
  int data;               // mvr_move_spool_data
};

// Called once per job: its identifier, 0 when it was moved (else
// non-zero), and a record with the outcome message (the callee hands the
// record to mvr_error, which frees it).
typedef void (*mvr_move_spool_callback)(char* job_id, int result, MvError** message);

// Moves the job records of the request's spool folder to the schedd of its
// host, one job at a time (doc/admin-commands.md). A job the schedd took is
// removed from the folder; one it refused stays. 0 when every job was
// moved, else -1 with '*error' set.
int mvr_move_spool(mvr_resmgr_handle_t* handle, mvr_move_spool_param** requests, mvr_move_spool_callback callback,
                   MvError** error);

#endif  // MORV_H_MVR_ADMIN_API_H
