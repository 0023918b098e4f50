// The column tables of the row classes. The statements that create these
// tables are in db_schema.cc; the two must agree.
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tmv_config_stanza.h"
#include "platform/mvrdbapi/tmv_config_value.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tmv_schema_version.h"
#include "platform/mvrdbapi/tmvr_energy_coefficients.h"
#include "platform/mvrdbapi/tmvr_energy_policy_tag.h"

namespace {

// DBRow receives these arrays by pointer in the constructors below, together with COLUMN_COUNT.
// The table name is not stored here, so an array and its name meet only in the constructor.
const DBColumn kCluster[] = {
    {"clusterID", DBColumn::INT, true},
    {"cluster_name", DBColumn::TEXT, false},
};

const DBColumn kRegisteredHost[] = {
    {"hostname", DBColumn::TEXT, true},
    {"config_host", DBColumn::TEXT, false},
    {"registered_time", DBColumn::BIGINT, false},
};

const DBColumn kSchemaVersion[] = {
    {"component", DBColumn::TEXT, true},
    {"version", DBColumn::INT, false},
};

// The first three columns open kConfigValue as well, with the same types and flags, so a value row
// names its stanza by the same triple. Change them in both arrays together.
const DBColumn kConfigStanza[] = {
    {"clusterID", DBColumn::INT, true},
    {"stanza_kind", DBColumn::TEXT, true},
    {"stanza_name", DBColumn::TEXT, true},
    {"seq", DBColumn::INT, false},
};

// Its flagged columns are those of kConfigStanza plus keyword, so the rows of one stanza differ
// from one another in keyword.
const DBColumn kConfigValue[] = {
    {"clusterID", DBColumn::INT, true},    {"stanza_kind", DBColumn::TEXT, true},
    {"stanza_name", DBColumn::TEXT, true}, {"keyword", DBColumn::TEXT, true},
    {"keyword_value", DBColumn::TEXT, false}, {"seq", DBColumn::INT, false},
};

const DBColumn kCoefficients[] = {
    {"clusterID", DBColumn::INT, true},   {"frequency", DBColumn::INT, true},
    {"factor_a", DBColumn::DOUBLE, false}, {"factor_b", DBColumn::DOUBLE, false},
    {"factor_c", DBColumn::DOUBLE, false}, {"factor_d", DBColumn::DOUBLE, false},
    {"factor_e", DBColumn::DOUBLE, false}, {"factor_f", DBColumn::DOUBLE, false},
};

// The flagged columns are not all at the front here: frequency carries the flag although three
// unflagged columns come before it. Code that walks this table has to look at the flag, not at the
// position.
const DBColumn kPolicyTag[] = {
    {"clusterID", DBColumn::INT, true},
    {"userid", DBColumn::INT, true},
    {"energy_tag_name", DBColumn::TEXT, true},
    {"job_step_id", DBColumn::TEXT, false},
    {"user_name", DBColumn::TEXT, false},
    {"last_used_time", DBColumn::INT, false},
    {"frequency", DBColumn::INT, true},
    {"estimated_energy", DBColumn::DOUBLE, false},
    {"energy_saving_pct", DBColumn::DOUBLE, false},
    {"estimated_exec_time", DBColumn::INT, false},
    {"perf_degradation_pct", DBColumn::DOUBLE, false},
};

// Dividing the array's size by that of one element gives its number of columns, 2 for kCluster, so
// adding a column on one side alone stops the build. The asserts compare numbers only: swapped
// names or a wrong type still compile.
static_assert(sizeof kCluster / sizeof kCluster[0] == TMV_Cluster::COLUMN_COUNT, "TMV_Cluster columns");
static_assert(sizeof kRegisteredHost / sizeof kRegisteredHost[0] == TMV_RegisteredHost::COLUMN_COUNT,
              "TMV_RegisteredHost columns");
static_assert(sizeof kSchemaVersion / sizeof kSchemaVersion[0] == TMV_SchemaVersion::COLUMN_COUNT,
              "TMV_SchemaVersion columns");
static_assert(sizeof kConfigStanza / sizeof kConfigStanza[0] == TMV_ConfigStanza::COLUMN_COUNT,
              "TMV_ConfigStanza columns");
static_assert(sizeof kConfigValue / sizeof kConfigValue[0] == TMV_ConfigValue::COLUMN_COUNT,
              "TMV_ConfigValue columns");
static_assert(sizeof kCoefficients / sizeof kCoefficients[0] == TMVR_EnergyCoEfficients::COLUMN_COUNT,
              "TMVR_EnergyCoEfficients columns");
static_assert(sizeof kPolicyTag / sizeof kPolicyTag[0] == TMVR_EnergyPolicyTag::COLUMN_COUNT,
              "TMVR_EnergyPolicyTag columns");

}  // namespace

// The asserts above let the constructors pass COLUMN_COUNT as the length of the array. The arrays
// have static storage, so the pointer handed to DBRow stays valid however long a row lives.
TMV_Cluster::TMV_Cluster() : DBRow("TMV_Cluster", kCluster, COLUMN_COUNT) {}

TMV_RegisteredHost::TMV_RegisteredHost() : DBRow("TMV_RegisteredHost", kRegisteredHost, COLUMN_COUNT) {}

TMV_SchemaVersion::TMV_SchemaVersion() : DBRow("TMV_SchemaVersion", kSchemaVersion, COLUMN_COUNT) {}

TMV_ConfigStanza::TMV_ConfigStanza() : DBRow("TMV_ConfigStanza", kConfigStanza, COLUMN_COUNT) {}

TMV_ConfigValue::TMV_ConfigValue() : DBRow("TMV_ConfigValue", kConfigValue, COLUMN_COUNT) {}

TMVR_EnergyCoEfficients::TMVR_EnergyCoEfficients()
    : DBRow("TMVR_EnergyCoEfficients", kCoefficients, COLUMN_COUNT) {}

TMVR_EnergyPolicyTag::TMVR_EnergyPolicyTag() : DBRow("TMVR_EnergyPolicyTag", kPolicyTag, COLUMN_COUNT) {}
