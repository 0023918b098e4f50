/*
 * Moves an array of C strings as a count followed by each text, in the stream's direction. A
 * decoded array ends with a null pointer and belongs to the caller, who releases it with
 * free_stringarray.
 */
#include "lib/sdo/string_array.h"

#include <cstdlib>

#include "lib/sdo/net_stream.h"

int xdr_stringarray(NetStream& s, char*** array, int* count) {
  if (array == nullptr || count == nullptr) return 0;
  if (s.isEncoding()) {
    if (*count < 0) return 0;
    unsigned n = static_cast<unsigned>(*count);
    if (!s.route(n)) return 0;
    for (int i = 0; i < *count; ++i) {
      char* t = (*array)[i];
      if (!s.route(t)) return 0;
    }
    return 1;
  }
  *array = nullptr;
  *count = 0;
  unsigned n = 0;
  if (!s.route(n) || n > MV_MAX_ARRAY_COUNT) return 0;
  // Zeroed slots serve twice: route frees a slot's old pointer, and free_stringarray stops at the
  // first null. A failure at index 2 therefore frees texts 0 and 1.
  char** out = static_cast<char**>(calloc(n + 1, sizeof(char*)));
  if (out == nullptr) return 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!s.route(out[i])) {
      free_stringarray(out);
      return 0;
    }
  }
  *array = out;
  *count = static_cast<int>(n);
  return 1;
}

void free_stringarray(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) free(*p);
  free(array);
}
