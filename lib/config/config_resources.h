// The values of the consumable-resource keywords: a machine's "resources"
// (name(amount) entries) and the cluster's CONSUMABLE_RESOURCES_ENFORCED
// and CONSUMABLE_MEMORY_BASIS. Shared by the configuration reader, which
// checks them, and the model loader, which builds from them.
// Pure functions: safe from any thread.
#ifndef MORV_LIB_CONFIG_CONFIG_RESOURCES_H
#define MORV_LIB_CONFIG_CONFIG_RESOURCES_H

#include <cstdint>
#include <string>
#include <vector>

// One entry of a "resources" value.
struct ConfigResource {
  std::string name;
  int64_t amount = 0;  // memory resources in megabytes
  bool all = false;    // the administrator wrote ALL: the startd gives it
};

// Most entries of one "resources" value.
enum { kMaxConfigResources = 1024 };

// Parses "name(amount) name(amount unit) name(ALL) ...": entries separated
// by blanks or commas; a name of letters, digits and "_"; a whole amount
// from 0 up. The three memory resources (ConsumableMemory,
// ConsumableVirtualMemory, ConsumableLargePageMemory, any letter case) take
// an optional unit b, kb, mb (the default), gb, tb or pb and are kept in
// megabytes (rounded down); other resources take no unit. ALL (any letter
// case) is allowed for every resource. A name given twice is an error.
// Returns 0, or -1 with a message in *error.
int parseConfigResources(const std::string& text, std::vector<ConfigResource>* out, std::string* error);

// Whether 'name' is one of the three memory resources (any letter case).
bool isMemoryResourceName(const std::string& name);

// Parses CONSUMABLE_RESOURCES_ENFORCED: blank- or comma-separated words,
// each ALL or one of ConsumableCpus, ConsumableMemory,
// ConsumableVirtualMemory, ConsumableLargePageMemory (any letter case); a
// single true/yes/on/1 counts as ALL and false/no/off/0 as none. Sets
// *bits (the MV_ENFORCE_* bits of lib/config/mv_cluster.h). Returns 0, or
// -1 with a message.
int parseEnforcedResources(const std::string& text, unsigned* bits, std::string* error);

// Parses CONSUMABLE_MEMORY_BASIS: TOTAL gives 1, REAL 0 (any letter case).
// Returns 0, or -1 with a message.
int parseMemoryBasis(const std::string& text, int* total, std::string* error);

#endif  // MORV_LIB_CONFIG_CONFIG_RESOURCES_H
