// The version line of -v. The values come from the build (CMakeLists.txt).
#include "lib/api/common/version.h"

#include <cstdio>

#include "lib/util/dprintf.h"

#ifndef MORV_RELEASE
#define MORV_RELEASE "unknown"
#endif
#ifndef MORV_BUILD_LEVEL
#define MORV_BUILD_LEVEL "unknown"
#endif
#ifndef MORV_BUILD_DATE
#define MORV_BUILD_DATE "unknown"
#endif
#ifndef MORV_BUILD_OS
#define MORV_BUILD_OS "unknown"
#endif

namespace {
// Numbered arguments let a translated catalog text put the fields in another order. The name is
// padded to 16 places but not cut when it is longer.
const char kVersionFormat[] = "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n";
}

const char* morvRelease() { return MORV_RELEASE; }
const char* morvBuildLevel() { return MORV_BUILD_LEVEL; }
const char* morvBuildDate() { return MORV_BUILD_DATE; }
const char* morvBuildOs() { return MORV_BUILD_OS; }

// A null program gives a blank name field. Text beyond the buffer is cut, and the result still
// ends properly.
string versionLine(const char* program) {
  char buf[512];
  snprintf(buf, sizeof buf, kVersionFormat, program ? program : "", MORV_RELEASE,
           MORV_BUILD_LEVEL, MORV_BUILD_DATE, MORV_BUILD_OS, int(MORV_PROTOCOL_VERSION));
  return string(buf);
}

// Must pass the same format and arguments as versionLine(), since the two outputs are expected to
// be equal.
void printVersionLine(const char* program) {
  dprintfx(D_ALWAYS | D_CATALOG, 1, 1, kVersionFormat, program ? program : "", MORV_RELEASE,
           MORV_BUILD_LEVEL, MORV_BUILD_DATE, MORV_BUILD_OS, int(MORV_PROTOCOL_VERSION));
}
