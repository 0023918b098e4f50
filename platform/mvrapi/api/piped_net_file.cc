/*
 * Copies a file between a descriptor and a stream in tagged pieces: tag 1 precedes a block of
 * data, 0 ends the file and -1 brings the error text of the sending side. The two directions are
 * the ends of one protocol and must change together. Both add the bytes they moved to count, and
 * both report failure by throwing a pointer to a new MvError.
 */
#include "lib/api/common/piped_net_file.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/api/common/mv_error.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

PipedNetFile::PipedNetFile(const char* n, int f, MvStream* in, MvStream* out)
    : name(n), fd(f), input(in), output(out) {}

void PipedNetFile::send() {
  if (output == nullptr) throw new MvError(SEVERROR, nullptr, "No stream to send file %s on.\n", name.c_str());
  output->encode();
  char buf[kPieceSize];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, as building the text may change errno.
      int err = errno;
      std::string why = std::string("Cannot read file ") + name.c_str() + ", errno = " + std::to_string(err) + " (" +
                        strerror(err) + ").\n";
      int tag = -1;
      string text(why.c_str());
      // If the receiver could be told, the stream is still in step and the error is a warning; if
      // not, the stream itself is lost and it is an error.
      bool sent = output->route(tag) && output->route(text) && output->endofrecord(TRUE);
      throw new MvError(sent ? SEVWARNING : SEVERROR, nullptr, "%s", why.c_str());
    }
    // read() gives 0 at the end of the file, so an empty file is sent as the single tag 0.
    int tag = n > 0 ? 1 : 0;
    if (!output->route(tag)) break;
    if (n == 0) {
      if (!output->endofrecord(TRUE)) break;
      return;
    }
    datum d;
    d.dptr = buf;
    d.dsize = static_cast<int>(n);
    if (!output->route(d)) break;
    count += n;
  }
  throw new MvError(SEVERROR, nullptr, "Cannot send file %s on the stream, errno = %d (%s).\n", name.c_str(), errno,
                    strerror(errno));
}

void PipedNetFile::receiveFile() {
  if (input == nullptr) throw new MvError(SEVERROR, nullptr, "No stream to receive file %s from.\n", name.c_str());
  input->decode();
  for (;;) {
    int tag = 0;
    if (!input->route(tag)) break;
    if (tag == 0) return;
    if (tag == -1) {
      string why;
      if (!input->route(why)) break;
      throw new MvError(SEVWARNING, nullptr, "The sender of file %s failed: %s", name.c_str(), why.c_str());
    }
    if (tag != 1) break;
    datum d;
    if (!input->route(d)) break;
    // send() makes no piece above kPieceSize, so another size means a damaged stream. The block is
    // freed before leaving.
    if (d.dsize < 0 || d.dsize > kPieceSize) {
      free(d.dptr);
      break;
    }
    const char* p = static_cast<const char*>(d.dptr);
    int left = d.dsize;
    while (left > 0) {
      // write() may take part of the block: with 1000 of 4096 bytes written, the next round starts
      // at byte 1000 with 3096 left.
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write of 0 bytes sets no errno, so a full device is reported in its place.
        int err = w < 0 ? errno : ENOSPC;
        free(d.dptr);
        throw new MvError(SEVERROR, nullptr, "Cannot write file %s, errno = %d (%s).\n", name.c_str(), err,
                          strerror(err));
      }
      p += w;
      left -= static_cast<int>(w);
    }
    count += d.dsize;
    free(d.dptr);
  }
  throw new MvError(SEVERROR, nullptr, "Cannot receive file %s from the stream.\n", name.c_str());
}
