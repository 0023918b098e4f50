// Feeds arbitrary text to the configuration reader: it must report errors,
// never crash or hang.
#include <cctype>
#include <cstddef>
#include <string>
#include <cstdint>

#include "lib/config/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string raw(reinterpret_cast<const char*>(data), size);
  // ADMIN_FILE would read a file named by the input; not what is fuzzed.
  std::string lower(raw);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("admin_file") != std::string::npos) return 0;
  string text(raw.data(), static_cast<int>(raw.size()));
  ConfigReader reader;
  std::unique_ptr<ConfigData> config = reader.readText("/fuzz/Morv_config", text);
  if (config != nullptr) {
    for (const string& m : config->machineNames()) config->lookup(CFG_MACHINE, m.c_str(), "region");
  }
  return 0;
}
