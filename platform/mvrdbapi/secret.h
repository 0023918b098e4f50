// Copies of secrets (database passwords) that are wiped before their
// memory is given back.
#ifndef MORV_PLATFORM_MVRDBAPI_SECRET_H
#define MORV_PLATFORM_MVRDBAPI_SECRET_H

// A heap copy of 's', or null for null.
char* secret_copy(const char* s);
// Overwrites the text with zeros and frees it; null is ignored.
void secret_free(char* s);

#endif  // MORV_PLATFORM_MVRDBAPI_SECRET_H
