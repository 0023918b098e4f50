// The counted buffer that carries a peer's report (a startd's update, a
// forwarded group, an adapter list): read whole into a new datum, bounded.
#ifndef MORV_LIB_SDO_REPORT_BUFFER_H
#define MORV_LIB_SDO_REPORT_BUFFER_H

#include "lib/util/datum.h"

class MvStream;

// Most bytes a report buffer may hold.
enum { kMaxReportBuffer = 16 * 1024 * 1024 };

// Reads one counted buffer into a new datum; null (logged with 'failure',
// which takes the machine name) on failure or when it is larger than
// kMaxReportBuffer. The caller owns the datum and its bytes.
datum* read_report_buffer(MvStream& s, const char* failure, const char* machine_name);
// Frees the bytes and the record, and sets 'd' to null.
void free_report_buffer(datum*& d);

#endif  // MORV_LIB_SDO_REPORT_BUFFER_H
