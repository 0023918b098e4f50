// The error object of the platform library: what failed, as a message text
// with a severity, chained to the error that caused it. Operations that the
// callers expect to throw (the configurator's loads, the file transfers, the
// command-side process) throw an MvError pointer; the catcher explains it and
// deletes it, which deletes the whole chain. Not shared between threads.
#ifndef MORV_LIB_API_COMMON_MV_ERROR_H
#define MORV_LIB_API_COMMON_MV_ERROR_H

#include "lib/util/dprintf.h"
#include "lib/util/mvstring.h"

enum MvErrorSeverity { SEVINFO = 0, SEVWARNING = 1, SEVERROR = 2, SEVFATAL = 3 };

class MvError {
 public:
  // A message formatted from 'format' (positional placeholders allowed).
  // 'cause' (may be null) is owned from then on.
  MvError(int severity, MvError* cause, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // A catalogued message: set and number of the message catalogue, and the
  // text used when the catalogue has none.
  MvError(int severity, MvError* cause, int set, int number, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  MvError(const MvError&) = delete;
  MvError& operator=(const MvError&) = delete;
  virtual ~MvError();  // deletes the cause chain

  int severity() const { return severity_; }
  const string& text() const { return text_; }
  MvError* cause() const { return cause_; }
  int catalogSet() const { return set_; }
  int catalogNumber() const { return number_; }

  // Writes this error's text, then its causes', each as its own log line
  // through the default printer under the debug 'flags' (1: always).
  void explain(DebugFlags_t flags) const;
  // Appends the texts of the chain, in the same order, to 'out'.
  void explain(string& out) const;

 private:
  int severity_;
  MvError* cause_;
  int set_ = 0;
  int number_ = 0;
  string text_;
};

#endif  // MORV_LIB_API_COMMON_MV_ERROR_H
