// The configuration as configuration buffers: byte buffers, each one XDR
// record stream of configuration objects of one kind, in the order and form
// of doc/config-segment.md. The configurator builds six of them from the
// configuration it read and copies them into the shared-memory segment; a
// master keeps eight (the six and the two string containers, built by the
// configurator itself) for the configurators of other nodes. The readers
// below turn buffers back into a ConfigData equal to the one they were
// built from. Reentrant; no shared state.
#ifndef MORV_LIB_CONFIG_CONFIG_BUFFERS_H
#define MORV_LIB_CONFIG_CONFIG_BUFFERS_H

#include <memory>
#include <vector>

#include "lib/config/config_data.h"
#include "lib/fwork/route_flag.h"
#include "lib/util/datum.h"
#include "lib/util/mvstring.h"

// The buffer table: its indices and its sizes.
enum config_buf_index_t {
  CLASSLIST_BUFFER_INDEX = 0,
  USERLIST_BUFFER_INDEX = 1,
  GROUPLIST_BUFFER_INDEX = 2,
  MCLUSTERLIST_BUFFER_INDEX = 3,
  MACHINE_GROUPLIST_BUFFER_INDEX = 4,
  CLUSTERLIST_BUFFER_INDEX = 5,
  NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 6,
  EXPANDABLE_CONFIG_STRING_BUFFER_INDEX = 7,
  SHM_CONFIG_BUFFER_COUNT = 6,
  RAW_CONFIG_BUFFER_COUNT = 8,
  MAX_CONFIG_BUFFER_COUNT = 9,
};

// The kind tag (MV_Type) of stanza buffer 'index' (0 to 5) in the segment;
// -1 for any other index.
int configBufferKind(int index);

// The stream word of a buffer of 'command' (RawCfgCmd or ShmCmd): written by
// the configurator, for a buffer.
inline RouteFlag_t configBufferWord(unsigned command) {
  return makeRouteFlag(MV_XactConfigurator, MV_XactBuf, command);
}

// Frees the bytes of every entry (C library free) and empties them.
void freeConfigBuffers(std::vector<datum>* buffers);

// Builds the six stanza buffers of 'config' with the word of 'command' into
// 'out' (resized to SHM_CONFIG_BUFFER_COUNT; each entry new malloc memory
// that the caller frees). 0, or -1 with 'why' naming the object that could
// not be written; entries built before the failure stay in 'out'.
int buildConfigBuffers(const ConfigData& config, unsigned command, std::vector<datum>* out,
                       string* why);

// Reads the six stanza buffers 'buffers[0..5]' back into a configuration.
// Null, with 'why' saying which buffer failed, when a buffer is empty,
// truncated or holds something else than it should: a configuration with
// objects missing is never given.
std::unique_ptr<ConfigData> readConfigBuffers(const datum* buffers, int count, string* why);

class NetRecordStream;

// Reads the raw output of "Morv_configurator -r" (the count record, then
// the buffers) from 'in', a record stream over the configurator's standard
// output: what a master keeps to serve RawCfgCmd. 0 with 'out' holding the
// buffers (new malloc memory the caller frees), or -1 on a count above
// MAX_CONFIG_BUFFER_COUNT or a stream cut short.
int readRawConfigBuffers(NetRecordStream& in, std::vector<datum>* out);

#endif  // MORV_LIB_CONFIG_CONFIG_BUFFERS_H
