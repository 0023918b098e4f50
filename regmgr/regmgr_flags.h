// The region manager's own debug bit: its trace ("HB:", "HB:dump:",
// "FORWARD_STARTD_INFO:" lines).
#ifndef MORV_REGMGR_REGMGR_FLAGS_H
#define MORV_REGMGR_REGMGR_FLAGS_H

#include "lib/util/dprintf.h"

constexpr DebugFlags_t D_REGMGR = 0x100000ULL;

#endif  // MORV_REGMGR_REGMGR_FLAGS_H
