// The column tables of the row classes. The statements that create these
// tables are in db_schema.cc; the two must agree.
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tmvr_energy_coefficients.h"
#include "platform/mvrdbapi/tmvr_energy_policy_tag.h"

namespace {

const DBColumn kCluster[] = {
    {"clusterID", DBColumn::INT, true},
    {"cluster_name", DBColumn::TEXT, false},
};

const DBColumn kRegisteredHost[] = {
    {"hostname", DBColumn::TEXT, true},
    {"config_host", DBColumn::TEXT, false},
    {"registered_time", DBColumn::BIGINT, false},
};

const DBColumn kCoefficients[] = {
    {"clusterID", DBColumn::INT, true},   {"frequency", DBColumn::INT, true},
    {"factor_a", DBColumn::DOUBLE, false}, {"factor_b", DBColumn::DOUBLE, false},
    {"factor_c", DBColumn::DOUBLE, false}, {"factor_d", DBColumn::DOUBLE, false},
    {"factor_e", DBColumn::DOUBLE, false}, {"factor_f", DBColumn::DOUBLE, false},
};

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

static_assert(sizeof kCluster / sizeof kCluster[0] == TMV_Cluster::COLUMN_COUNT, "TMV_Cluster columns");
static_assert(sizeof kRegisteredHost / sizeof kRegisteredHost[0] == TMV_RegisteredHost::COLUMN_COUNT,
              "TMV_RegisteredHost columns");
static_assert(sizeof kCoefficients / sizeof kCoefficients[0] == TMVR_EnergyCoEfficients::COLUMN_COUNT,
              "TMVR_EnergyCoEfficients columns");
static_assert(sizeof kPolicyTag / sizeof kPolicyTag[0] == TMVR_EnergyPolicyTag::COLUMN_COUNT,
              "TMVR_EnergyPolicyTag columns");

}  // namespace

TMV_Cluster::TMV_Cluster() : DBRow("TMV_Cluster", kCluster, COLUMN_COUNT) {}

TMV_RegisteredHost::TMV_RegisteredHost() : DBRow("TMV_RegisteredHost", kRegisteredHost, COLUMN_COUNT) {}

TMVR_EnergyCoEfficients::TMVR_EnergyCoEfficients()
    : DBRow("TMVR_EnergyCoEfficients", kCoefficients, COLUMN_COUNT) {}

TMVR_EnergyPolicyTag::TMVR_EnergyPolicyTag() : DBRow("TMVR_EnergyPolicyTag", kPolicyTag, COLUMN_COUNT) {}
