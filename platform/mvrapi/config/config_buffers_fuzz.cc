// Feeds arbitrary bytes to the configuration buffer readers, as the six
// buffers of a segment or a configuration host's answer: they must refuse
// what they cannot read, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/config/config_buffers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input split into six buffers at the first bytes' choice.
  std::vector<datum> buffers(SHM_CONFIG_BUFFER_COUNT);
  const size_t count = SHM_CONFIG_BUFFER_COUNT;
  size_t pos = size > count ? count : size;
  for (int i = 0; i < SHM_CONFIG_BUFFER_COUNT; ++i) {
    size_t left = size - pos;
    size_t take = i == SHM_CONFIG_BUFFER_COUNT - 1 || size_t(i) >= size ? left : left * data[i] / 255;
    buffers[size_t(i)].dptr = const_cast<uint8_t*>(data + pos);
    buffers[size_t(i)].dsize = int(take);
    pos += take;
  }
  string why;
  std::unique_ptr<ConfigData> config = readConfigBuffers(buffers.data(), int(buffers.size()), &why);
  if (config != nullptr) {
    for (const string& m : config->machineNames()) config->lookup(CFG_MACHINE, m.c_str(), "region");
  }
  return 0;
}
