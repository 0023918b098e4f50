// mvr_error: prints, hands back or frees an error record of the
// administration operations.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "h/mvr_admin_api.h"
#include "lib/api/common/mv_error.h"

// Uses up the record whatever the option: the whole chain is deleted and the caller's pointer set
// to null. A returned string comes from strdup, so the caller frees it with free().
char* mvr_error(MvError** error, int option) {
  if (error == nullptr || *error == nullptr) return nullptr;
  string text;
  (*error)->explain(text);
  char* out = nullptr;
  switch (option) {
    case MVR_ERROR_PRINT_STDOUT:
    case MVR_ERROR_PRINT_STDERR: {
      FILE* f = option == MVR_ERROR_PRINT_STDOUT ? stdout : stderr;
      fputs(text.c_str(), f);
      size_t n = strlen(text.c_str());
      // The text may lack a final newline, as explain adds none.
      if (n > 0 && text.c_str()[n - 1] != '\n') fputc('\n', f);
      fflush(f);
      break;
    }
    case MVR_ERROR_RETURN_STRING:
      out = strdup(text.c_str());
      break;
    default:
      break;
  }
  delete *error;
  *error = nullptr;
  return out;
}
