// The version line every program prints for -v: its name, the release, the
// build level, the build date, the build operating system and its level,
// and the protocol version, in the form of message 1 of catalogue set 1.
#ifndef MORV_LIB_API_COMMON_VERSION_H
#define MORV_LIB_API_COMMON_VERSION_H

#include "lib/sdo/protocol_versions.h"
#include "lib/util/mvstring.h"

// The protocol version of this release.
enum { MORV_PROTOCOL_VERSION = kProtocolVersion };

// Values compiled into the library.
const char* morvRelease();
const char* morvBuildLevel();
const char* morvBuildDate();
const char* morvBuildOs();

// The line for 'program' (its name, not its path), ending in a newline.
string versionLine(const char* program);
// Prints that line through the default printer (catalogue set 1, number 1);
// a program makes its standard-output printer the default first.
void printVersionLine(const char* program);

#endif  // MORV_LIB_API_COMMON_VERSION_H
