#include "lib/sdo/net_record_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sdo/cred_trelvo.h"
#include "lib/sdo/elements.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"
#include "lib/util/printer.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace {

// Every kind through a socket pair and a file, record by record.
class StreamRoundTrip : public ::testing::Test {
 protected:
  static void writeAll(MvStream& s) {
    s.encode();
    Element* items[] = {Element::allocate_int(42), Element::allocate_int64(-5000000000LL),
                        Element::allocate_float(2.5), Element::allocate_string("hello"),
                        new DatumElement("abc", 3)};
    for (Element* e : items) {
      EXPECT_TRUE(s.route(e));
      e->deallocate();
    }
    EXPECT_TRUE(s.endofrecord(TRUE));
  }
  static void readAll(MvStream& s) {
    s.decode();
    int kinds[] = {MV_IntegerType, MV_Integer64Type, MV_FloatType, MV_StringType, MV_DatumType};
    for (int kind : kinds) {
      Element* e = nullptr;
      ASSERT_TRUE(Element::route_decode(s, e));
      ASSERT_NE(nullptr, e);
      EXPECT_EQ(kind, e->type());
      string text;
      if (kind == MV_IntegerType) {
        int v = 0;
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(42, v);
      } else if (kind == MV_Integer64Type) {
        int64 v = 0;
        EXPECT_TRUE(e->to_int64(v));
        EXPECT_EQ(-5000000000LL, v);
      } else if (kind == MV_FloatType) {
        double v = 0;
        EXPECT_TRUE(e->to_float(v));
        EXPECT_EQ(2.5, v);
      } else if (kind == MV_StringType) {
        EXPECT_TRUE(e->to_string(text));
        EXPECT_STREQ("hello", text.c_str());
      } else {
        EXPECT_EQ(3u, static_cast<DatumElement*>(e)->bytes.size());
      }
      e->deallocate();
    }
    // Done with this record: the next read starts the following one.
    ASSERT_TRUE(s.skiprecord());
  }
};

TEST_F(StreamRoundTrip, SocketPair) {
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  MvStream a(sv[0], NetRecordStream::SocketStream);
  MvStream b(sv[1], NetRecordStream::SocketStream);
  a.setOwnsFd(1);
  b.setOwnsFd(1);
  std::thread writer([&] { writeAll(a); writeAll(a); });
  readAll(b);
  readAll(b);
  writer.join();
  EXPECT_EQ(sv[0], a.get_fd());
}

TEST_F(StreamRoundTrip, File) {
  char path[] = "/tmp/sdo_stream_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  MvStream s(fd, NetRecordStream::FileStream);
  s.setOwnsFd(1);
  writeAll(s);
  ASSERT_EQ(0, s.rewind());
  readAll(s);
}

TEST(NetRecordStream, FileStreamDefaults) {
  int fd = open("/dev/null", O_RDWR);
  NetRecordStream file(fd, NetRecordStream::FileStream);
  file.setOwnsFd(1);
  EXPECT_EQ(UPDATE_OR_APPEND, file.refreshRoute());
  EXPECT_EQ(2, file.routeListLocate());
  EXPECT_EQ(2, file.routeListOwner());
  EXPECT_EQ(MV_PROTOCOL_VERSION, file.peerVersion());
}

TEST(NetRecordStream, NoDescriptorFailsEveryOperation) {
  NetRecordStream s;
  char buf[4] = {};
  EXPECT_EQ(-1, s.get_fd());
  EXPECT_EQ(-1, s.read(buf, 4));
  EXPECT_EQ(-1, s.write(buf, 4));
  EXPECT_EQ(-1, s.send(buf, 4));
  EXPECT_EQ(-1, s.sendto(buf, 4));
  EXPECT_EQ(-1, s.recvfrom(buf, 4));
  int v = 1;
  EXPECT_TRUE(s.route(v));  // buffered
  EXPECT_FALSE(s.endofrecord(TRUE));
}

TEST(NetRecordStream, BlockSizesFromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 4096}, {"", 4096}, {"abc", 4096}, {"100", 4096},
               {"8192", 8192},  {"12x", 4096}, {"999999999", 16 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      setenv("MV_XDR_SEND_BLOCKSIZE", c.value, 1);
      setenv("MV_XDR_RECV_BLOCKSIZE", c.value, 1);
    } else {
      unsetenv("MV_XDR_SEND_BLOCKSIZE");
      unsetenv("MV_XDR_RECV_BLOCKSIZE");
    }
    EXPECT_EQ(c.want, NetRecordStream::send_block_size());
    EXPECT_EQ(c.want, NetRecordStream::recv_block_size());
  }
  unsetenv("MV_XDR_SEND_BLOCKSIZE");
  unsetenv("MV_XDR_RECV_BLOCKSIZE");
}

TEST(NetRecordStream, CommonVersionIsTheSmaller) {
  NetRecordStream s;
  EXPECT_EQ(MV_PROTOCOL_VERSION, s.getCommonVersion());
  s.setPeerVersion(220);
  EXPECT_EQ(220, s.getCommonVersion());
  s.setPeerVersion(300);
  EXPECT_EQ(MV_PROTOCOL_VERSION, s.getCommonVersion());
}

TEST(MvStream, CarriesTheTransactionWord) {
  MvStream s;
  EXPECT_EQ(0u, s.routeFlag());
  s.setRouteFlag(makeRouteFlag(MV_XactResd, MV_XactCM, 228));
  EXPECT_EQ(0xC30000E4u, s.routeFlag());
}

TEST(MvStream, ReaderStopsAtTheEndOfARecord) {
  // Two records: the first holds one integer; reading a second item from it
  // fails instead of running into the next record.
  std::string bytes;
  datum out;
  {
    MvStream s(out, XDR_ENCODE);
    int v = 1;
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(s.endofrecord(TRUE));
    v = 2;
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(xdrbuf_flush(s));
  }
  bytes.assign(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream r(in, XDR_DECODE);
  int v = 0;
  ASSERT_TRUE(r.route(v));
  EXPECT_EQ(1, v);
  EXPECT_FALSE(r.route(v));
  ASSERT_TRUE(r.skiprecord());
  ASSERT_TRUE(r.route(v));
  EXPECT_EQ(2, v);
}

TEST(NetStream, RecordMarksAreTracedAtTheStreamBit) {
  char path[] = "/tmp/sdo_rec_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Printer* old = Printer::acquireDefPrinter();
  Printer::setDefLog(path, D_ALWAYS | D_STREAM, 0, true);
  {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MvStream a(sv[0], NetRecordStream::SocketStream), b(sv[1], NetRecordStream::SocketStream);
    a.setOwnsFd(1);
    b.setOwnsFd(1);
    int v = 5;
    ASSERT_TRUE(a.route(v));
    ASSERT_TRUE(a.endofrecord(TRUE));
    b.decode();
    ASSERT_TRUE(b.skiprecord());
  }
  Printer::setDefPrinter(old);
  if (old != nullptr) old->rel_ref();
  std::ifstream f(path);
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  unlink(path);
  EXPECT_NE(std::string::npos, log.find("NetStream::endofrecord(bool_t), fd = ")) << log;
  EXPECT_NE(std::string::npos, log.find("NetStream::skiprecord(), fd = ")) << log;
}

TEST(NetStream, TextsOfEveryLengthRoundTripAndNulIsRefused) {
  // Short texts are read on the stack, longer ones in pieces: both ways
  // give the same text, and refuse a NUL byte alike.
  struct Case {
    size_t length;
    bool with_nul;
  } cases[] = {{0, false}, {1, false}, {255, false}, {256, false}, {257, false}, {70000, false},
               {10, true},  {255, true}, {300, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.with_nul ? " with a NUL" : ""));
    std::string text(c.length, 'x');
    for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    if (c.with_nul) text[c.length / 2] = '\0';
    datum out;
    {
      MvStream s(out, XDR_ENCODE);
      // Written as a counted opaque item: the text form without its checks.
      unsigned n = static_cast<unsigned>(text.size());
      ASSERT_TRUE(s.route(n));
      ASSERT_TRUE(text.empty() || xdr_opaque(s.xdrs(), &text[0], n));
      int after = 77;
      ASSERT_TRUE(s.route(after));
      ASSERT_TRUE(xdrbuf_flush(s));
    }
    MvStream r(out, XDR_DECODE);
    ::string got("before");
    int ok = r.route(got);
    if (c.with_nul) {
      EXPECT_FALSE(ok);
      EXPECT_STREQ("before", got.c_str());  // a failed read leaves the text
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(text, std::string(got.c_str(), got.length()));
      int after = 0;
      ASSERT_TRUE(r.route(after));
      EXPECT_EQ(77, after);
    }
    free(out.dptr);
  }
}

TEST(NetRecordStream, LargerBlocksCarryTheSameRecords) {
  // A reply written with large blocks is read by a reader with other
  // sizes; the record and its end are the same.
  struct Case {
    int send, recv;
  } cases[] = {{256 << 10, 4096}, {4096, 256 << 10}, {1, 1 << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.send) + "/" + std::to_string(c.recv));
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MvStream a(sv[0], NetRecordStream::SocketStream), b(sv[1], NetRecordStream::SocketStream);
    a.setOwnsFd(1);
    b.setOwnsFd(1);
    a.setBlockSizes(c.send, 4096);
    b.setBlockSizes(4096, c.recv);
    b.decode();
    std::thread writer([&] {
      a.encode();
      for (int i = 0; i < 100000; ++i) {
        int v = i;
        if (!a.route(v)) return;
      }
      a.endofrecord(TRUE);
    });
    int bad = 0;
    for (int i = 0; i < 100000; ++i) {
      int v = -1;
      if (!b.route(v) || v != i) ++bad;
    }
    writer.join();
    EXPECT_EQ(0, bad);
    int extra = 0;
    EXPECT_FALSE(b.route(extra));  // the record ended there
  }
}

}  // namespace

namespace {

// Record-marked bytes of memory streams: each of 'values' in a record of
// its own (one record when there is one value), and texts of 'length'.
std::string recordsOf(const std::vector<int>& values, size_t length = 0) {
  datum out{};
  {
    MvStream s(out, XDR_ENCODE);
    for (size_t i = 0; i < values.size(); ++i) {
      int v = values[i];
      string text(std::string(length, static_cast<char>('a' + v % 26)).c_str());
      EXPECT_TRUE(s.route(v) && s.route(text));
      if (i + 1 < values.size()) {
        EXPECT_TRUE(s.endofrecord(TRUE));
      }
    }
    EXPECT_TRUE(xdrbuf_flush(s));
  }
  std::string bytes(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  return bytes;
}

}  // namespace

TEST(ThreadMemoryStream, KeptStreamsReadAndWriteAsNewOnes) {
  // Reports read one after the other on one thread: whole, half-read,
  // longer than the buffers, two records, trailing bytes, a torn record.
  // Each is read from its start, whatever the one before it left.
  struct Case {
    const char* what;
    std::string bytes;
    bool readAll;
    int first;   // the first value read; 0: reading fails
  };
  std::string torn = recordsOf({7});
  torn.resize(torn.size() - 3);
  std::vector<Case> cases = {
      {"whole", recordsOf({1}), true, 1},
      {"half read", recordsOf({2}, 5000), false, 2},
      {"long", recordsOf({3}, 20000), true, 3},
      {"two records", recordsOf({4, 5}), false, 4},
      {"after two records", recordsOf({6}), true, 6},
      {"trailing bytes", recordsOf({8}) + "xyz", false, 8},
      {"torn", torn, false, 0},
      {"after a torn one", recordsOf({9}, 100), true, 9},
  };
  for (int pass = 0; pass < 2; ++pass) {
    for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      datum in;
      in.dptr = const_cast<char*>(c.bytes.data());
      in.dsize = static_cast<int>(c.bytes.size());
      ThreadMemoryStream s(in, XDR_DECODE);
      s->decode();
      EXPECT_EQ(UPDATE_OR_APPEND, s->refreshRoute());
      EXPECT_EQ(0u, s->routeFlag());
      s->refreshRoute(CLEAR_LIST);  // a setting the next use must not see
      s->setRouteFlag(1);
      int v = 0;
      string text;
      if (c.first == 0) {
        EXPECT_FALSE(s->route(v) && s->route(text));
        continue;
      }
      ASSERT_TRUE(s->route(v));
      EXPECT_EQ(c.first, v);
      if (c.readAll) {
        ASSERT_TRUE(s->route(text));
        EXPECT_FALSE(s->route(v));  // the end of the record
      }
    }
  }

  // Events encoded on a kept stream have the bytes of a new stream's;
  // one that failed is not kept. A nested use gets a stream of its own.
  auto encoded = [](int v, bool kept) {
    datum unused{};
    std::string bytes;
    if (kept) {
      ThreadMemoryStream s(unused, XDR_ENCODE);
      s->encode();
      string text("event");
      EXPECT_TRUE(s->route(v) && s->route(text) && s->takeRecordBytes(bytes));
      s.allTaken();
    } else {
      MvStream s(unused, XDR_ENCODE);
      s.encode();
      string text("event");
      EXPECT_TRUE(s.route(v) && s.route(text) && s.takeRecordBytes(bytes));
    }
    return bytes;
  };
  {
    datum unused{};
    ThreadMemoryStream left(unused, XDR_ENCODE);
    int v = 99;
    ASSERT_TRUE(left->route(v));  // not taken: the stream is dropped
    EXPECT_EQ(encoded(1, false), encoded(1, true));  // nested
  }
  for (int v : {1, 2, 3}) EXPECT_EQ(encoded(v, false), encoded(v, true));
}

TEST(NetRecordStream, HeldWritesGoOutOnReleaseWithTheSameBytes) {
  // Records of every size written while held arrive, on release, as the
  // bytes a stream that sends each record at once writes.
  auto bytesOf = [](bool held) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    {
      MvStream s(fds[0], NetRecordStream::SocketStream);
      s.setOwnsFd(1);
      if (held) s.holdWrites();
      s.encode();
      for (size_t length : {0, 10, 5000, 20000}) {
        string text(std::string(length, 'x').c_str());
        EXPECT_TRUE(s.route(text) && s.endofrecord(TRUE));
      }
      if (held) {
        char probe;
        EXPECT_EQ(-1, recv(fds[1], &probe, 1, MSG_DONTWAIT));  // nothing out yet
        EXPECT_EQ(1, s.releaseWrites());
      }
    }
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[1]);
    return got;
  };
  std::string plain = bytesOf(false);
  EXPECT_GT(plain.size(), 25000u);
  EXPECT_EQ(plain, bytesOf(true));
}

// A memory stream collects its records as a file stream writes them, short
// or long (a long one is stored around the cache past its first MiB), and
// xdrbuf_flush hands them all over: texts of odd lengths shift the bytes
// against every alignment.
TEST(NetRecordStream, MemoryRecordsAreTheBytesAFileGets) {
  for (int records : {1, 3000}) {
    SCOPED_TRACE(records);
    auto write = [&](MvStream& s) {
      int ok = 1;
      for (int r = 0; ok && r < records; ++r) {
        for (int i = 0; ok && i < 20; ++i) {
          int v = r * 20 + i;
          string text(std::string(static_cast<size_t>((r + i) % 37), static_cast<char>('a' + i)).c_str());
          ok = s.route(v) && s.route(text);
        }
        ok = ok && s.endofrecord(TRUE);
      }
      return ok;
    };
    char path[] = "/tmp/sdo_memory_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
      MvStream f(fd, NetRecordStream::FileStream);
      f.encode();
      ASSERT_TRUE(write(f));
    }
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    datum out{};
    {
      MvStream m(out, XDR_ENCODE);
      ASSERT_TRUE(write(m));
      // The last record is ended by the flush.
      ASSERT_TRUE(xdrbuf_flush(m));
    }
    std::string memory(static_cast<char*>(out.dptr), static_cast<size_t>(out.dsize));
    free(out.dptr);
    if (records > 1) {
      EXPECT_GT(memory.size(), size_t(3) << 19);  // well past the first MiB
    }
    // The flush ends one more (empty) record than the file holds.
    ASSERT_EQ(file.size() + 4, memory.size());
    EXPECT_TRUE(memory.compare(0, file.size(), file) == 0);
  }
}

namespace {

TEST(NetRecordStream, SwappedRecordBytesAreTheTakenOnesAndTheBufferIsReused) {
  // Records of no, one and many fragments (the stream's buffer is 4 KiB),
  // each written to one stream taken as a copy and to another swapped out,
  // one record after the other on the same streams.
  datum unused_a{}, unused_b{};
  MvStream taken(unused_a, XDR_ENCODE), swapped(unused_b, XDR_ENCODE);
  taken.encode();
  swapped.encode();
  NetRecordStream::RecordBuffer buffer, spare;
  for (int words : {0, 1, 1023, 1024, 3000, 5, 20000}) {
    SCOPED_TRACE(words);
    for (int i = 0; i < words; ++i) {
      int a = i * 7 + words, b = a;
      ASSERT_TRUE(taken.route(a));
      ASSERT_TRUE(swapped.route(b));
    }
    std::string want;
    ASSERT_TRUE(taken.takeRecordBytes(want));
    const char* given = spare.data;
    ASSERT_TRUE(swapped.swapRecordBytes(spare));
    ASSERT_EQ(want.size(), spare.size);
    EXPECT_EQ(want, std::string(spare.data, spare.size));
    // The stream holds the buffer it was given; the one it had is out.
    std::swap(buffer, spare);
    if (given != nullptr) {
      int a = 1;
      ASSERT_TRUE(swapped.route(a));
      NetRecordStream::RecordBuffer probe;
      ASSERT_TRUE(swapped.swapRecordBytes(probe));
      EXPECT_EQ(given, probe.data);
      EXPECT_EQ(4u, probe.size);
    }
  }
}

// A server's connection stream let go in any state, then given another
// connection, reads that connection's requests and writes its replies as a
// new stream does; one whose handle may still wait for bytes of a record
// is not let go.
TEST(NetRecordStream, StreamLetGoServesTheNextConnectionAsANewOne) {
  // The peer's records, written with a stream of its own.
  auto send = [](int fd, const std::vector<std::vector<int>>& records, size_t text = 0) {
    MvStream p(fd, NetRecordStream::SocketStream);
    p.encode();
    for (const std::vector<int>& r : records) {
      for (int v : r) {
        int w = v;
        EXPECT_TRUE(p.route(w));
      }
      if (text > 0) {
        string t(std::string(text, 'y').c_str());
        EXPECT_TRUE(p.route(t));
      }
      EXPECT_TRUE(p.endofrecord(TRUE));
    }
  };
  auto drain = [](int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  };
  // The second connection: two requests (one longer than the buffers),
  // two replies (one in several fragments); what was read, and the bytes
  // the peer got.
  auto serveNext = [&](MvStream& s, int peer) {
    send(peer, {{5}}, 9000);
    send(peer, {{6}});
    std::string seen;
    s.decode();
    int v = 0;
    string t;
    EXPECT_TRUE(s.route(v) && s.route(t));
    seen += std::to_string(v) + ":" + std::to_string(t.length());
    EXPECT_EQ(1, s.finishInputRecord());
    EXPECT_TRUE(s.route(v));
    seen += "," + std::to_string(v);
    EXPECT_EQ(1, s.finishInputRecord());
    EXPECT_EQ(0, s.receiveWaiting());
    s.encode();
    string z(std::string(5000, 'z').c_str());
    int nine = 9;
    EXPECT_TRUE(s.route(z) && s.endofrecord(TRUE) && s.route(nine) && s.endofrecord(TRUE));
    return seen + "|" + drain(peer);
  };
  auto accepted = [](int fd) {
    MvStream* s = new MvStream(fd, NetRecordStream::KnownSocket());
    s->setOwnsFd(1);
    s->setRecordBoundedInput(1);
    return s;
  };
  std::string want;
  {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    std::unique_ptr<MvStream> fresh(accepted(fds[0]));
    want = serveNext(*fresh, fds[1]);
    close(fds[1]);
  }
  ASSERT_NE(std::string::npos, want.find("5:9000,6|"));

  struct Case {
    const char* name;
    std::function<void(MvStream&, int peer)> first;  // the first connection, up to its end
    int let_go;
    bool bounded;
  };
  auto readInts = [](MvStream& s, int n) {
    s.decode();
    for (int i = 0; i < n; ++i) {
      int v = 0;
      EXPECT_TRUE(s.route(v));
    }
  };
  const Case cases[] = {
      {"a request read and its record finished, a reply written",
       [&](MvStream& s, int peer) {
         send(peer, {{1, 2}});
         readInts(s, 2);
         EXPECT_EQ(1, s.finishInputRecord());
         s.encode();
         int r = 3;
         EXPECT_TRUE(s.route(r) && s.endofrecord(TRUE));
       },
       1, true},
      {"inside a short record (the end of transmission's header read)",
       [&](MvStream& s, int peer) {
         send(peer, {{0, 219}});
         readInts(s, 2);
       },
       1, true},
      {"inside a short record, part of it read",
       [&](MvStream& s, int peer) {
         send(peer, {{7, 8, 9}});
         readInts(s, 1);
       },
       1, true},
      {"a reply begun and never ended",
       [&](MvStream& s, int peer) {
         send(peer, {{1}});
         readInts(s, 1);
         EXPECT_EQ(1, s.finishInputRecord());
         s.encode();
         int r = 3;
         EXPECT_TRUE(s.route(r));
       },
       1, true},
      {"replies held and never released",
       [&](MvStream& s, int peer) {
         send(peer, {{1}});
         readInts(s, 1);
         EXPECT_EQ(1, s.finishInputRecord());
         s.holdWrites();
         s.encode();
         int r = 3;
         EXPECT_TRUE(s.route(r) && s.endofrecord(TRUE));
       },
       1, true},
      {"a further request received and not read",
       [&](MvStream& s, int peer) {
         send(peer, {{1}, {2, 2}});
         readInts(s, 1);
         EXPECT_EQ(1, s.finishInputRecord());
         EXPECT_EQ(1, s.receiveWaiting());
       },
       1, true},
      {"inside a long record whose rest the handle has not had",
       [&](MvStream& s, int peer) {
         send(peer, {{7}}, 20000);
         readInts(s, 1);
       },
       0, true},
      {"a record whose rest never came",
       [&](MvStream& s, int peer) {
         const unsigned char part[] = {0x80, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 2};
         EXPECT_EQ(static_cast<ssize_t>(sizeof part), write(peer, part, sizeof part));
         shutdown(peer, SHUT_WR);
         readInts(s, 2);
         int v = 0;
         EXPECT_FALSE(s.route(v) && s.route(v) && s.route(v));
       },
       0, true},
      {"a stream without record-bounded input",
       [&](MvStream& s, int peer) {
         send(peer, {{1}});
         readInts(s, 1);
       },
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int a[2], b[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, a));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, b));
    std::unique_ptr<MvStream> s(accepted(a[0]));
    s->setRecordBoundedInput(c.bounded ? 1 : 0);
    s->setPeerVersion(219);
    s->setPeerIsDaemon(1);
    s->setDeadline(NetRecordStream::nowMillis() + 60000);
    s->setCred(new CredTrelvo("someone", 4242, ""));
    c.first(*s, a[1]);
    drain(a[1]);  // what the first connection's peer got before its end
    ASSERT_EQ(c.let_go, s->endConnection());
    if (c.let_go == 0) {
      s.reset();  // the destructor closes the connection
    } else {
      // The descriptor is closed, and nothing left in the handle went out.
      char byte;
      EXPECT_EQ(0, recv(a[1], &byte, 1, 0));
      ASSERT_EQ(1, s->connectAnew(b[0]));
      s->setOwnsFd(1);
      s->setRecordBoundedInput(1);
      EXPECT_EQ(-1, s->peerVersion());
      EXPECT_EQ(0, s->peerIsDaemon());
      EXPECT_EQ(0, s->deadline());
      EXPECT_EQ(0u, s->peerAddressLength());
      EXPECT_EQ(nullptr, s->getCred());  // the last peer's proved identity is gone
      EXPECT_EQ(want, serveNext(*s, b[1]));
      s.reset();
    }
    char byte;
    EXPECT_GE(0, recv(a[1], &byte, 1, 0));  // closed either way (reset when bytes were left unread)
    close(a[1]);
    if (c.let_go == 0) close(b[0]);  // else the reused stream closed it
    close(b[1]);
  }
}

}  // namespace

namespace {

// A socket stream read ahead by its helper gives the bytes a plain read
// gives, in order, across the helper's buffers and the handle's, and
// across stopping the helper part way (the bytes it read come first); the
// end of the data fails the read only after the last value.
TEST(NetRecordStream, ReadAheadGivesTheSameBytesInOrder) {
  struct Case {
    const char* what;
    int send, recv;
    int stop_at;  // the value before which the helper is stopped; -1 never
  } cases[] = {
      {"small reads", 256 << 10, 4096, -1},
      {"large reads", 4096, 256 << 10, -1},
      {"stopped part way", 4096, 8192, 30000},
      {"stopped at once", 4096, 8192, 0},
  };
  const int kValues = 100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    auto a = std::make_unique<MvStream>(sv[0], NetRecordStream::SocketStream);
    MvStream b(sv[1], NetRecordStream::SocketStream);
    a->setOwnsFd(1);
    b.setOwnsFd(1);
    a->setBlockSizes(c.send, 4096);
    b.setBlockSizes(4096, c.recv);
    b.decode();
    ASSERT_EQ(1, b.readAhead(1));
    std::thread writer([&] {
      a->encode();
      for (int i = 0; i < kValues; ++i) {
        int v = i;
        string text(std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)).c_str());
        if (!a->route(v) || !a->route(text)) break;
      }
      a->endofrecord(TRUE);
      a.reset();  // the end of the data
    });
    int bad = 0;
    for (int i = 0; i < kValues; ++i) {
      if (i == c.stop_at) {
        // Once the writer is well ahead (bytes wait in the socket, past
        // those of a whole send: the helper's buffers are full), the helper
        // holds bytes it read. The socket itself holds only about 100 KB of
        // small sends.
        EXPECT_TRUE(eventually([&] {
          int queued = 0;
          return ioctl(sv[1], FIONREAD, &queued) == 0 && queued > 16384;
        }));
        EXPECT_EQ(1, b.readAhead(0));
      }
      int v = -1;
      string text;
      if (!b.route(v) || v != i || !b.route(text) || text.length() != i % 40) ++bad;
    }
    if (bad > 0) shutdown(sv[1], SHUT_RD);  // a writer left waiting fails
    writer.join();
    EXPECT_EQ(0, bad);
    EXPECT_TRUE(b.skiprecord());
    int extra = 0;
    EXPECT_FALSE(b.route(extra));
  }
}

// Stopping the helper while the peer sends nothing and keeps the
// connection ends its wait at once, with no time-out set; a passed
// deadline fails the read as it fails a plain one; streams that are not
// plain sockets are not read ahead.
TEST(NetRecordStream, ReadAheadStopsWaitingAndKeepsTheLimits) {
  int saved = NetRecordStream::timeout_interval;
  NetRecordStream::timeout_interval = 0;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    MvStream b(sv[1], NetRecordStream::SocketStream);
    b.decode();
    ASSERT_EQ(1, b.readAhead(1));
    EXPECT_EQ(1, b.readAhead(0));
    // Read again ahead, past a deadline already gone.
    b.setDeadline(NetRecordStream::nowMillis() - 1);
    ASSERT_EQ(1, b.readAhead(1));
    int v = 0;
    EXPECT_FALSE(b.route(v));
  }
  NetRecordStream::timeout_interval = saved;
  close(sv[0]);
  close(sv[1]);

  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    MvStream bounded(sv[0], NetRecordStream::SocketStream);
    bounded.setRecordBoundedInput(1);
    EXPECT_EQ(0, bounded.readAhead(1));
  }
  close(sv[0]);
  close(sv[1]);
  datum none{};
  MvStream memory(none, XDR_DECODE);
  EXPECT_EQ(0, memory.readAhead(1));
}


class ReadAheadLogTest : public LogCaptureTest {
 protected:
  ReadAheadLogTest() : LogCaptureTest("net_record_stream_test") {}
  // The one line logged: the socket wait's own, for 'seconds' on 'fd'.
  void expectNoDataLine(int seconds, int fd) {
    std::vector<std::string> logged = lines();
    ASSERT_EQ(1u, logged.size());
    EXPECT_NE(std::string::npos, logged[0].find("int NetRecordStream::wait_socket(short int): no data within " +
                                                std::to_string(seconds) + " seconds on fd " + std::to_string(fd) +
                                                "."))
        << logged[0];
  }
};

// The socket's time-out counts from when the handle asks for bytes, not
// from the helper's last read: a reader slower than the time-out still
// gets what came, and nothing is logged; a read that finds nothing within
// it fails and logs the socket wait's own line.
TEST_F(ReadAheadLogTest, TheTimeOutCountsFromTheReadAndLogsTheSocketsLine) {
  useFlags(D_ALWAYS);
  int saved = NetRecordStream::timeout_interval;
  NetRecordStream::timeout_interval = 1;
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    MvStream a(sv[0], NetRecordStream::SocketStream);
    MvStream b(sv[1], NetRecordStream::SocketStream);
    a.encode();
    b.decode();
    ASSERT_EQ(1, b.readAhead(1));
    int v = 7;
    ASSERT_TRUE(a.route(v));
    ASSERT_TRUE(a.endofrecord(TRUE));
    // A slow reader: the helper read the value and waits on past the time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    v = 0;
    EXPECT_TRUE(b.route(v));
    EXPECT_EQ(7, v);
    EXPECT_TRUE(lines().empty());
    // Nothing more comes while the peer keeps the connection.
    EXPECT_TRUE(b.skiprecord());
    EXPECT_FALSE(b.route(v));
    expectNoDataLine(1, sv[1]);
  }
  NetRecordStream::timeout_interval = saved;
  close(sv[0]);
  close(sv[1]);
}

// A stream with large blocks is not kept at its connection's end, so that
// kept streams hold no large buffers.
TEST(NetRecordStream, OnlyStreamsWithSmallBlocksAreLetGo) {
  for (int block : {4096, 64 << 10, 128 << 10}) {
    SCOPED_TRACE(block);
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    MvStream s(sv[0], NetRecordStream::SocketStream);
    s.setBlockSizes(block, block);
    s.setRecordBoundedInput(1);
    EXPECT_EQ(block <= (64 << 10) ? 1 : 0, s.endConnection());
    if (block > (64 << 10)) close(sv[0]);
    close(sv[1]);
  }
}
}  // namespace

// A stream's own wait bounds its reads in place of the process's, which
// it leaves alone for every other stream.
TEST_F(ReadAheadLogTest, AStreamsOwnWaitBoundsItsReadsAlone) {
  useFlags(D_ALWAYS);
  int saved = NetRecordStream::timeout_interval;
  NetRecordStream::timeout_interval = 0;  // the process's streams wait forever
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  {
    MvStream own(sv[1], NetRecordStream::SocketStream);
    MvStream other(sv[0], NetRecordStream::SocketStream);
    own.setWaitInterval(1);
    EXPECT_EQ(1, own.waitInterval());
    EXPECT_EQ(0, other.waitInterval());
    EXPECT_EQ(0, NetRecordStream::timeout_interval);
    own.decode();
    int v = 0;
    EXPECT_FALSE(own.route(v));  // the peer sends nothing and keeps the connection
    expectNoDataLine(1, sv[1]);
  }
  NetRecordStream::timeout_interval = saved;
  close(sv[0]);
  close(sv[1]);
}
