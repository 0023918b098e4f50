// A file's contents carried over a pair of record streams, as the user file
// proxy and the schedd exchange them on a pipe. The contents travel in one
// record, as a sequence of items:
//   int(1) byte-buffer(1 to 4096 bytes)   a piece of the file, in order
//   int(0)                                the end of the file
//   int(-1) text(reason)                  the sender could not read on; the
//                                         record ends there
// and the writer ends the record. The reader stops after the end item and
// leaves the rest of the record to the caller (who finishes it).
#ifndef MORV_LIB_API_COMMON_PIPED_NET_FILE_H
#define MORV_LIB_API_COMMON_PIPED_NET_FILE_H

#include <cstdint>

#include "lib/util/mvstring.h"

class MvStream;

class PipedNetFile {
 public:
  enum { kPieceSize = 4096 };

  // 'name' is used in messages only; 'fd' is the open file (read from by
  // send, written to by receiveFile), not closed here.
  PipedNetFile(const char* name, int fd, MvStream* in, MvStream* out);

  // Sends the file from its current position to its end on the output
  // stream and ends the record. Throws MvError* (SEVERROR when the stream
  // failed, SEVWARNING when the file could not be read: the peer is told).
  void send();
  // Writes the contents arriving on the input stream into the file. Throws
  // MvError* (SEVERROR when the stream failed or the file could not be
  // written, SEVWARNING when the sender reported a failure).
  void receiveFile();
  // Bytes sent or received so far.
  int64_t bytes() const { return count; }

 private:
  string name;
  int fd;
  MvStream* input;
  MvStream* output;
  int64_t count = 0;
};

#endif  // MORV_LIB_API_COMMON_PIPED_NET_FILE_H
