// The vocabulary of the configuration files: the kinds of stanza, the types
// of value, and the table of every keyword the reader accepts with its type,
// the stanza kinds it may appear in and its built-in default. The table is
// the one place a new keyword is added; doc/configuration.md lists it.
// Constant after start-up; safe to read from any thread.
#ifndef MORV_LIB_CONFIG_CONFIG_KEYWORD_H
#define MORV_LIB_CONFIG_CONFIG_KEYWORD_H

#include <cstdint>

// Kinds of stanza. The global statements of the configuration file form the
// cluster stanza "mv_cluster".
enum ConfigStanzaKind {
  CFG_CLUSTER = 0,
  CFG_MACHINE,
  CFG_MACHINE_GROUP,
  CFG_REGION,
  CFG_ADAPTER,
  CFG_CLASS,
  CFG_USER,
  CFG_GROUP,
  CFG_KIND_COUNT
};

// One bit per kind, for ConfigKeyword::kinds.
enum : unsigned {
  CFGK_CLUSTER = 1u << CFG_CLUSTER,
  CFGK_MACHINE = 1u << CFG_MACHINE,
  CFGK_MACHINE_GROUP = 1u << CFG_MACHINE_GROUP,
  CFGK_REGION = 1u << CFG_REGION,
  CFGK_ADAPTER = 1u << CFG_ADAPTER,
  CFGK_CLASS = 1u << CFG_CLASS,
  CFGK_USER = 1u << CFG_USER,
  CFGK_GROUP = 1u << CFG_GROUP,
};

// How a value is checked and read.
enum ConfigValueType {
  CFG_STRING,   // any text, blanks inside kept
  CFG_PATH,     // an absolute path (empty allowed: "not set")
  CFG_INT,      // a signed decimal number within [min, max]
  CFG_BOOL,     // true/false, yes/no, on/off, 1/0 (any letter case)
  CFG_LIST,     // words separated by blanks or commas
  CFG_ADDRESS,  // an IPv4 or IPv6 address in numeric form
  CFG_FAMILY,   // AF_INET or AF_INET6 (any letter case): 2 or 10
  CFG_RANGE,    // two numbers "low high" (or "low, high"), low <= high
  CFG_RESOURCES,     // consumable resources "name(amount) ..." (config_resources.h)
  CFG_ENFORCED,      // ALL or a list of enforceable resource names; true/false
  CFG_MEMORY_BASIS,  // TOTAL or REAL
};

// The name the files use for a kind ("machine", "machine_group", ...).
const char* configKindName(ConfigStanzaKind kind);
// The kind of a "type =" value; "mach_group" is accepted for machine_group.
// Returns 0 and sets *kind, or -1 for an unknown word. Any letter case.
int configKindFromName(const char* word, ConfigStanzaKind* kind);

const char* configTypeName(ConfigValueType type);

struct ConfigKeyword {
  const char* name;          // canonical spelling; matched in any letter case
  unsigned kinds;            // CFGK_* bits: where the keyword may appear
  ConfigValueType type;
  const char* default_text;  // built-in value; null when there is none.
                             // May use $(NAME) of cluster keywords.
  int64_t min;               // bounds of CFG_INT and CFG_RANGE values
  int64_t max;
  const char* meaning;       // one line, for the documentation
};

// The keyword of that name (any letter case), or null.
const ConfigKeyword* findConfigKeyword(const char* name);
// Walks the table: entry i, or null past the end.
const ConfigKeyword* configKeywordAt(int i);
// The place of a table entry (configKeywordAt gives it back), or -1 for a
// keyword that is not one.
int configKeywordIndex(const ConfigKeyword* keyword);
// Non-zero for a keyword that belongs to one stanza alone (an address, the
// members of a group): never inherited, and refused in a "default" stanza.
int configKeywordIsOwn(const ConfigKeyword* keyword);

#endif  // MORV_LIB_CONFIG_CONFIG_KEYWORD_H
