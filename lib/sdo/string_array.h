// A counted array of C texts on an XDR stream: uint count (at most
// MV_MAX_ARRAY_COUNT), then each text as a counted text. Used for an
// environment handed from one program to another.
#ifndef MORV_LIB_SDO_STRING_ARRAY_H
#define MORV_LIB_SDO_STRING_ARRAY_H

class NetStream;

// Encoding writes 'count' texts of '*array'. Decoding replaces '*array'
// with a new malloc array of 'count' + 1 slots, the last null, whose texts
// are malloc memory too (the caller frees them all), and sets '*count'.
// Non-zero on success; a failed decode leaves '*array' null and '*count' 0.
int xdr_stringarray(NetStream& s, char*** array, int* count);
// Frees what a decode made.
void free_stringarray(char** array);

#endif  // MORV_LIB_SDO_STRING_ARRAY_H
