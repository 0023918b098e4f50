/*
 * Duplicates text with malloc and wipes it with explicit_bzero, since a plain memset before free
 * may be optimized away.
 */
#include "platform/mvrdbapi/secret.h"

#include <string.h>

#include <cstdlib>

char* secret_copy(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char* p = static_cast<char*>(malloc(n + 1));
  if (p != nullptr) memcpy(p, s, n + 1);
  return p;
}

void secret_free(char* s) {
  if (s == nullptr) return;
  explicit_bzero(s, strlen(s));
  free(s);
}
