// A reference to a raw byte buffer: where the bytes are and how many there
// are. A datum owns nothing; whoever filled it frees the bytes (arrays of
// datums never free them either).
#ifndef MORV_LIB_UTIL_DATUM_H
#define MORV_LIB_UTIL_DATUM_H

struct datum {
  void* dptr = nullptr;  // first byte, null when there is none
  int dsize = 0;         // number of bytes
};

#endif  // MORV_LIB_UTIL_DATUM_H
