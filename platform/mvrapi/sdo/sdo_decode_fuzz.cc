// Feeds arbitrary bytes to the object model's decoders: one element, a
// context list in either form and layout, and the growable arrays. The
// first byte picks the decoder and whether the bytes are wrapped in one
// record (so the fuzzer works on the content) or used as they are (so it
// works on the record marks too). Every decoder must fail cleanly, free
// what it built and leave nothing alive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/sdo/peer_version.h"
#include "lib/sdo/test_objects.h"
#include "lib/sdo/vector_route.h"
#include "lib/util/printer.h"

namespace {

int g_peer = -1;
int peerOfThread() { return g_peer; }

void decodeOn(MvStream& s, int which) {
  switch (which) {
    case 0: {
      Element* e = nullptr;
      if (Element::route_decode(s, e) && e != nullptr) {
        // Whatever was read must write back.
        datum out;
        MvStream w(out, XDR_ENCODE);
        w.route(e);
        xdrbuf_flush(w);
        free(out.dptr);
        Element::discard(e);
      }
      break;
    }
    case 1:
    case 2: {
      TestItemList list;
      list.notOwner();
      list.insert_last(new TestItem("a", 1));
      if (which == 1)
        list.routeFastPath(s);
      else
        s.route(static_cast<Element*>(&list));
      break;
    }
    case 3: {
      TestHolder holder;
      Element* e = &holder;
      Element::route_decode(s, e);
      break;
    }
    case 4: {
      Vector<int> v;
      v.insert(1);
      route_vector(s, v);
      break;
    }
    case 5: {
      Vector<string> v;
      route_vector(s, v);
      break;
    }
    case 6: {
      Vector<Element*> v;
      if (route_vector(s, v))
        for (int i = 0; i < v.size(); ++i) Element::discard(v[i]);
      break;
    }
    case 7: {
      Vector<datum> v;
      if (route_vector(s, v))
        for (int i = 0; i < v.size(); ++i) free(v[i].dptr);
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static RegisterTestObjects registered;
  set_peer_version_lookup(peerOfThread);
  // Keep the decoders' refusal lines out of the fuzzer's output.
  Printer::setDefLog("/dev/null", D_ALWAYS);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t pick = data[0];
  int which = pick & 7;
  bool raw = (pick & 8) != 0;
  static const int peers[] = {-1, 234, 150, 99};
  g_peer = peers[(pick >> 4) & 3];
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!raw) bytes = asRecord(bytes.substr(0, 0x7fffffff));
  datum in;
  in.dptr = const_cast<char*>(bytes.data());
  in.dsize = static_cast<int>(bytes.size());
  {
    MvStream s(in, XDR_DECODE);
    decodeOn(s, which);
  }
  if (TestItem::live != 0) abort();
  return 0;
}
