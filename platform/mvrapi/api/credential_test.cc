// The Credential element on a stream and the piped-file transfer over
// memory record streams: what one side writes the other reads back, and
// malformed input fails as it should.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/api/common/credential.h"
#include "lib/api/common/mv_error.h"
#include "lib/api/common/piped_net_file.h"
#include "lib/sdo/mv_stream.h"
#include "lib/util/datum.h"

namespace {

// Returns the raw bytes that fill writes, including the leading record mark. The stream lives in
// an inner block, so it is gone before its output is copied and freed.
std::string recordBytes(const std::function<void(MvStream&)>& fill) {
  datum out;
  std::string bytes;
  {
    MvStream s(out, XDR_ENCODE);
    fill(s);
    EXPECT_EQ(1, xdrbuf_flush(s));
  }
  bytes.assign(static_cast<char*>(out.dptr), out.dsize);
  free(out.dptr);
  return bytes;
}

// Four bytes, high byte first, as XDR writes an integer: 18 becomes 00 00 00 12 in hex.
std::string be(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

TEST(CredentialTest, TravelsAsAnElementOfKind18) {
  Credential::registerType();
  Credential c(string("alice"), 1001, 100, {100, 4, 27});
  // The four-byte record mark is skipped below. Four integers and the name, padded from 5 to 8
  // bytes, make up the 24 bytes compared.
  std::string bytes = recordBytes([&](MvStream& s) {
    Element* e = &c;
    EXPECT_TRUE(s.route(e));
  });
  // After the record mark: kind 18, then the first item, the user name.
  EXPECT_EQ(be(18) + be(18001) + be(55) + be(5) + std::string("alice\0\0\0", 8), bytes.substr(4, 24));
  datum in;
  // The datum borrows the memory of bytes, which therefore has to outlive the stream reading it.
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  MvStream s(in, XDR_DECODE);
  Element* e = nullptr;
  ASSERT_TRUE(Element::route_decode(s, e));
  ASSERT_NE(nullptr, e);
  // The cast below relies on this check, so a wrong kind must end the test here.
  ASSERT_EQ(MV_CredentialType, e->sub_type());
  Credential* back = static_cast<Credential*>(e);
  EXPECT_STREQ("alice", back->uname());
  EXPECT_EQ(1001u, back->uid());
  EXPECT_EQ(100u, back->gid());
  EXPECT_EQ((std::vector<gid_t>{100, 4, 27}), back->groups());
  Element::discard(e);
}

TEST(CredentialTest, GroupsThatAreNotNumbersFailTheRead) {
  Credential::registerType();
  // In turn: no digits, a trailing letter, a sign, the reserved value 2^32 - 1, and eleven digits
  // where ten are the limit.
  for (const char* bad : {"", "12a", "-1", "4294967295", "99999999999"}) {
    SCOPED_TRACE(bad);
    std::string text(bad);
    // The text is padded to a multiple of four: "12a" gets one zero byte, "4294967295" two, and
    // the empty text none.
    std::string body = be(18) + be(18004) + be(14) + be(55) + be(1) + be(static_cast<uint32_t>(text.size())) + text +
                       std::string((4 - text.size() % 4) % 4, '\0') + be(0);
    // The top bit of a record mark says that this is the last fragment; the other 31 bits hold its
    // length.
    std::string bytes = be(0x80000000u | static_cast<uint32_t>(body.size())) + body;
    datum in;
    in.dptr = const_cast<char*>(bytes.data());
    in.dsize = static_cast<int>(bytes.size());
    MvStream s(in, XDR_DECODE);
    Element* e = nullptr;
    EXPECT_FALSE(Element::route_decode(s, e));
    EXPECT_EQ(nullptr, e);
  }
}

TEST(CredentialTest, UnknownUserFailsEveryStepWithoutChangingIdentity) {
  // Each step calls lookup() first, so the missing name is reported before any system call that
  // changes ids.
  Credential c(string("morv-no-such-user-x"), 4242, 4242, {});
  uid_t before = geteuid();
  EXPECT_EQ(Credential::NO_USER, c.setUserEuid());
  EXPECT_EQ(Credential::NO_USER, c.setGroups());
  EXPECT_EQ(Credential::NO_USER, c.setProcessCredentials(256));
  EXPECT_EQ(before, geteuid());
  string text;
  c.errorMsg(Credential::NO_USER, "prog", text);
  // Just the start is compared, since the errno part depends on how the machine searches for
  // users.
  EXPECT_NE(nullptr, strstr(text.c_str(), "prog: The user is not known on this machine (user morv-no-such-user-x"));
}

// A temporary file holding 'contents', open for reading and writing.
int tempFile(const std::string& contents) {
  char name[] = "/tmp/morv-piped-XXXXXX";
  int fd = mkstemp(name);
  // The name is removed at once; the file lives on until its descriptor is closed, so nothing is
  // left behind even when a test fails.
  unlink(name);
  if (fd >= 0 && !contents.empty()) {
    EXPECT_EQ(static_cast<ssize_t>(contents.size()), write(fd, contents.data(), contents.size()));
  }
  // Writing left the offset at the end, and a sender reading from there would find nothing.
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string fileContents(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(PipedNetFileTest, ContentsArriveWholeAcrossPieceBoundaries) {
  // The sizes cover empty, a single byte, both sides of 4096, and 12289, which is three times 4096
  // plus one.
  for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 12289u}) {
    SCOPED_TRACE(size);
    std::string contents(size, '\0');
    for (size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 7);
    int src = tempFile(contents);
    std::string bytes = recordBytes([&](MvStream& s) {
      // A sender gets just an output stream and the receiver below just an input stream; the
      // unused direction is null.
      PipedNetFile f("src", src, nullptr, &s);
      f.send();
      EXPECT_EQ(static_cast<int64_t>(size), f.bytes());
    });
    close(src);
    int dst = tempFile("");
    datum in;
    in.dptr = const_cast<char*>(bytes.data());
    in.dsize = static_cast<int>(bytes.size());
    MvStream s(in, XDR_DECODE);
    PipedNetFile f("dst", dst, &s, nullptr);
    f.receiveFile();
    EXPECT_EQ(contents, fileContents(dst));
    close(dst);
  }
}

TEST(PipedNetFileTest, BrokenOrFailedTransfersThrowWithTheirSeverity) {
  auto record = [](const std::string& body) { return be(0x80000000u | static_cast<uint32_t>(body.size())) + body; };
  // The first case announces three bytes and brings two. The second has a complete piece but
  // nothing after it. The fourth carries all of its 4100 bytes, so its size alone is at fault. The
  // last is a failure reported by the sender with its text, which counts as a warning, not an
  // error.
  struct Case {
    const char* name;
    std::string bytes;
    int severity;
  } cases[] = {
      {"cut off", record(be(1) + be(3) + std::string("ab", 2)), SEVERROR},
      {"no end item", record(be(1) + be(1) + std::string("a\0\0\0", 4)), SEVERROR},
      {"unknown tag", record(be(7)), SEVERROR},
      {"piece too big", record(be(1) + be(4100) + std::string(4100, 'x')), SEVERROR},
      {"sender failed", record(be(static_cast<uint32_t>(-1)) + be(4) + "gone"), SEVWARNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int dst = tempFile("");
    datum in;
    in.dptr = const_cast<char*>(c.bytes.data());
    in.dsize = static_cast<int>(c.bytes.size());
    MvStream s(in, XDR_DECODE);
    PipedNetFile f("dst", dst, &s, nullptr);
    // Stays -1 when nothing is thrown, which matches no expected severity and so fails the case.
    int severity = -1;
    try {
      f.receiveFile();
    } catch (MvError* e) {
      severity = e->severity();
      // The error is thrown as a pointer, so the catcher has to delete it.
      delete e;
    }
    EXPECT_EQ(c.severity, severity);
    close(dst);
  }
}

}  // namespace
